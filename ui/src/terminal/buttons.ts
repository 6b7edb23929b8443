// What a mouse button does in the terminal before its widget sees it: the right button copies the selection or
// pastes the clipboard, the middle button pastes the primary selection (the text last selected anywhere), as
// Linux terminals do. A program that asked for mouse reports gets the middle button instead, unless Shift is held.
import type { PasteSelection } from "./clipboard";

export interface ButtonFacts {
  // "contextmenu" (the right button's menu request) or "mousedown"
  type: string;
  // 0 left, 1 middle, 2 right
  button: number;
  shiftKey: boolean;
}

export interface ButtonContext {
  // The widget has a selection.
  hasSelection: boolean;
  // Selecting copies already: the right button always pastes.
  copyOnSelect: boolean;
  // A program in the terminal asked for mouse reports.
  mouseReports: boolean;
}

export type ButtonDecision =
  | { kind: "copy" } // copy the selection and clear it
  | { kind: "paste"; selection: PasteSelection } // paste that selection's text through the widget
  | { kind: "widget" }; // the widget's own handling

export function decideButton(event: ButtonFacts, context: ButtonContext): ButtonDecision {
  if (event.type === "contextmenu") {
    return context.hasSelection && !context.copyOnSelect ? { kind: "copy" } : { kind: "paste", selection: "clipboard" };
  }
  if (event.type === "mousedown" && event.button === 1 && (!context.mouseReports || event.shiftKey)) {
    return { kind: "paste", selection: "primary" };
  }
  return { kind: "widget" };
}
