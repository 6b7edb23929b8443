// What the terminal does with a key event before its widget sees it: leave it to the application's shortcuts,
// type Alt+letter as the letter alone, copy, paste, or let the widget handle it.

export interface KeyFacts {
  type: string;
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export interface KeyContext {
  // The event is bound to one of the application's shortcuts.
  shortcut: boolean;
  // Alt acts as Meta (the widget sends ESC before the key).
  altMeta: boolean;
  // The widget has a selection.
  hasSelection: boolean;
}

export type KeyDecision =
  | { kind: "application" } // not for the terminal: the window's shortcut listener acts on it
  | { kind: "send"; data: string } // typed as is, without the widget
  | { kind: "copy" } // copy the selection (when there is one) and clear it; nothing is typed
  | { kind: "paste" } // paste the clipboard through the widget
  | { kind: "widget" }; // the widget's own handling

function singleCharacter(key: string): boolean {
  // Code points, not UTF-16 units: a letter outside the basic plane is one character too.
  return [...key].length === 1;
}

export function decideKey(event: KeyFacts, context: KeyContext): KeyDecision {
  if (context.shortcut) return { kind: "application" };
  const keyDown = event.type === "keydown";
  if (keyDown && event.altKey && !event.ctrlKey && !event.metaKey && singleCharacter(event.key) && !context.altMeta) {
    return { kind: "send", data: event.key };
  }
  if (!keyDown || !event.ctrlKey || event.altKey) return { kind: "widget" };
  const key = event.key.toLowerCase();
  if (key === "c" && (event.shiftKey || context.hasSelection)) return { kind: "copy" };
  if (key === "v") return { kind: "paste" };
  return { kind: "widget" };
}

// The host's Backspace setting: "ctrlH" types BS where the widget types DEL.
export function outgoingData(data: string, backspace: unknown): string {
  return backspace === "ctrlH" ? data.replaceAll("\x7f", "\b") : data;
}
