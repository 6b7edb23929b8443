// The status bar and the widget's look, from the tab's state and the settings.
import type { ITerminalOptions, ITheme } from "@xterm/xterm";
import type { TermSettings } from "../lib/types";
import { terminalColours, terminalFontFamily, terminalSelection } from "../theme";
import type { TerminalConnState } from "./types";

export type Translate = (key: string, ...values: (string | number)[]) => string;

export interface StatusView {
  shown: boolean;
  dot: string;
  text: string;
  // While a session runs the bar offers to end it, otherwise to start one.
  button: "disconnect" | "reconnect";
}

export const RECONNECT_TEXT = "Connessione persa: riconnessione tra 3 secondi (tentativo %lld di 3)…";

export function statusView(
  state: TerminalConnState,
  localError: string | null,
  host: string,
  showStatusBar: boolean,
  translate: Translate,
  errorText: (error: unknown) => string,
): StatusView {
  const running = state.kind === "connecting" || state.kind === "connected" || state.kind === "reconnecting";
  const shown = showStatusBar || state.kind !== "connected" || localError !== null;
  const button = running ? "disconnect" : "reconnect";
  const view = (dot: string, text: string): StatusView => ({ shown, dot, text, button });
  if (localError !== null) return view("#f87171", localError);
  switch (state.kind) {
    case "connecting":
      return view("#fb923c", translate("Connessione a %@…", host));
    case "reconnecting":
      return view("#fb923c", translate(RECONNECT_TEXT, state.attempt));
    case "connected":
      return view("#4ade80", translate("Connesso a %@", state.subtitle));
    case "failed":
      return view("#f87171", errorText(state.message));
    default:
      return view("#8b93ab", translate("Non connesso"));
  }
}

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
