// The reconnect line and the widget's look, from the tab's state and the settings.
import type { ITerminalOptions, ITheme } from "@xterm/xterm";
import { RECONNECT_TEXT } from "../kit/status";
import type { Translate } from "../lib/translate";
import type { TermSettings } from "../lib/types";
import { terminalColours, terminalFontFamily, terminalSelection } from "../theme";

// Written into the widget when the connection is lost, in yellow, on a line of its own.
export function reconnectLine(attempt: number, translate: Translate): string {
  return `\r\n\x1b[33m${translate(RECONNECT_TEXT, attempt)}\x1b[0m\r\n`;
}

export function terminalTheme(themeName: unknown): ITheme {
  const { background, foreground } = terminalColours(themeName);
  return { background, foreground, cursor: foreground, selectionBackground: terminalSelection };
}

type LookSettings = Pick<TermSettings, "fontFamily" | "fontSize" | "cursor" | "cursorBlink" | "brightBold">;

// The options that follow the settings while the widget lives.
export function lookOptions(settings: LookSettings): ITerminalOptions {
  const cursor = settings.cursor === "underline" || settings.cursor === "bar" ? settings.cursor : "block";
  return {
    fontFamily: terminalFontFamily(settings.fontFamily),
    fontSize: settings.fontSize,
    cursorStyle: cursor,
    cursorBlink: settings.cursorBlink,
    drawBoldTextInBrightColors: settings.brightBold,
  };
}

export const SCROLLBACK_LINES = 10000;

export function widgetOptions(settings: LookSettings, themeName: unknown): ITerminalOptions {
  return {
    ...lookOptions(settings),
    scrollback: SCROLLBACK_LINES,
    allowProposedApi: false,
    theme: terminalTheme(themeName),
  };
}
