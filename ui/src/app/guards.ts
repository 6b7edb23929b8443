// Keeps the web view's own keys away from the user: reloading, finding, caret browsing, printing, the page
// source, saving, the downloads, history and address views, opening files, zooming and the developer tools.
// Only the browser's default action is prevented; every listener of the page still sees the key.

export const blockedCtrlKeys: readonly string[] = ["r", "f", "g", "p", "u", "s", "j", "h", "l", "o", "+", "-", "=", "0"];

const blockedFunctionKeys = ["F3", "F5", "F7", "F12"];

export interface GuardKey {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export function isBlockedKey(event: GuardKey): boolean {
  if (blockedFunctionKeys.includes(event.key)) return true;
  const key = event.key.toLowerCase();
  // Ctrl with Alt is how AltGr arrives: those presses type characters.
  if (event.ctrlKey && !event.altKey && blockedCtrlKeys.includes(key)) return true;
  return event.ctrlKey && event.shiftKey && (key === "i" || key === "j");
}

// The browser's menu stays where it helps: in fields and on text meant to be selected.
export function allowsBrowserMenu(target: EventTarget | null): boolean {
  let node = target instanceof Node ? target : null;
  if (node && !(node instanceof Element)) node = node.parentElement;
  const element = node as Element | null;
  return !!element?.closest("input, textarea, .selectable");
}

export function installInputGuards(target: Window = window): void {
  target.addEventListener("keydown", (event) => {
    if (isBlockedKey(event)) event.preventDefault();
  });
  target.addEventListener(
    "wheel",
    (event) => {
      if (event.ctrlKey) event.preventDefault();
    },
    { passive: false },
  );
  target.addEventListener("contextmenu", (event) => {
    if (!allowsBrowserMenu(event.target)) event.preventDefault();
  });
}
