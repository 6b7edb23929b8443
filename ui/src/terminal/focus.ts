// The keyboard back to the shown terminal, asked by a view outside it: the tab bar's menu, once it has run a
// snippet in a terminal, leaves the focus on nothing (its item is gone), and typing must reach the shell again.
export const FOCUS_TERMINAL_EVENT = "ortivane-focus-terminal";

export function focusShownTerminal(): void {
  window.dispatchEvent(new Event(FOCUS_TERMINAL_EVENT));
}
