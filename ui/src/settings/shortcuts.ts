// The application's keyboard shortcuts: the five actions, how a key press becomes a combination text, which
// action a press starts under the settings, and how combinations are shown. Combinations are stored with the
// English key names ("Ctrl+Shift+S"); only their display is translated.
import type { TermSettings } from "../lib/types";

export type ShortcutActionId = "newWindow" | "newTerminal" | "openSftp" | "quickConnect" | "settings";

export interface ShortcutAction {
  id: ShortcutActionId;
  label: string;
  def: string;
}

// The order decides ties and the order of the editor's rows.
export const shortcutActions: readonly ShortcutAction[] = [
  { id: "newWindow", label: "Nuova finestra", def: "Ctrl+N" },
  { id: "newTerminal", label: "Nuovo terminale per questo host", def: "Ctrl+T" },
  { id: "openSftp", label: "Apri SFTP sulla connessione della scheda", def: "Ctrl+Shift+S" },
  { id: "quickConnect", label: "Connetti a un host (anche fuori dall'archivio)", def: "Ctrl+Shift+K" },
  { id: "settings", label: "Impostazioni", def: "Ctrl+," },
];

// Copy and paste in the terminal: never given to an action.
export const reservedCombos: readonly string[] = ["Ctrl+C", "Ctrl+V", "Ctrl+Shift+C", "Ctrl+Shift+V"];

export const keyCodeNames: Readonly<Record<string, string>> = {
  Comma: ",",
  Period: ".",
  Slash: "/",
  Backslash: "\\",
  Semicolon: ";",
  Quote: "'",
  Backquote: "`",
  Minus: "-",
  Equal: "=",
  BracketLeft: "[",
  BracketRight: "]",
  Space: "Space",
  Enter: "Enter",
  Tab: "Tab",
  Backspace: "Backspace",
  Delete: "Delete",
  Insert: "Insert",
  Home: "Home",
  End: "End",
  PageUp: "PageUp",
  PageDown: "PageDown",
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
};

// What the functions below read of a key event.
export interface KeyPress {
  type?: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

// The name of the physical key, whatever character the keyboard layout gives it; null for keys without one.
export function keyName(event: Pick<KeyPress, "code">): string | null {
  const code = event.code;
  let match = /^Key([A-Z])$/.exec(code);
  if (match) return match[1];
  match = /^Digit([0-9])$/.exec(code);
  if (match) return match[1];
  match = /^Numpad([0-9])$/.exec(code);
  if (match) return `Num${match[1]}`;
  if (/^F([1-9]|1[0-2])$/.test(code)) return code;
  return Object.prototype.hasOwnProperty.call(keyCodeNames, code) ? keyCodeNames[code] : null;
}

export function isFunctionKey(name: string): boolean {
  return /^F([1-9]|1[0-2])$/.test(name);
}

// "Ctrl", "Alt", "Shift" as held, then the key. A plain key or Shift with a key is no combination, except the
// function keys; the Windows key spoils any combination.
export function comboFromEvent(event: KeyPress): string | null {
  const key = keyName(event);
  if (key === null || event.metaKey) return null;
  if (!event.ctrlKey && !event.altKey && !isFunctionKey(key)) return null;
  const parts: string[] = [];
  if (event.ctrlKey) parts.push("Ctrl");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  parts.push(key);
  return parts.join("+");
}

type ShortcutMap = Pick<TermSettings, "shortcuts">;

function storedMap(settings: ShortcutMap): Record<string, string> {
  const map = settings.shortcuts;
  return map && typeof map === "object" ? map : {};
}

function has(map: Record<string, string>, id: string): boolean {
  return Object.prototype.hasOwnProperty.call(map, id);
}

// The combination in force of every action: the stored one (the empty text: no shortcut), else the default.
export function effectiveShortcuts(settings: ShortcutMap): Record<ShortcutActionId, string> {
  const map = storedMap(settings);
  const result = {} as Record<ShortcutActionId, string>;
  for (const action of shortcutActions) {
    result[action.id] = has(map, action.id) && typeof map[action.id] === "string" ? map[action.id] : action.def;
  }
  return result;
}

export function matchShortcut(event: KeyPress, settings: ShortcutMap): ShortcutActionId | null {
  if (event.type !== undefined && event.type !== "keydown") return null;
  const combo = comboFromEvent(event);
  if (combo === null) return null;
  const inForce = effectiveShortcuts(settings);
  for (const action of shortcutActions) {
    if (inForce[action.id] !== "" && inForce[action.id] === combo) return action.id;
  }
  return null;
}

// The map to store after giving `combo` to the action: only combinations other than the default are kept.
export function withShortcut(settings: ShortcutMap, id: string, combo: string): Record<string, string> {
  const next = { ...storedMap(settings) };
  const action = shortcutActions.find((a) => a.id === id);
  if (action && combo === action.def) delete next[id];
  else next[id] = combo;
  return next;
}

const displayWords: Readonly<Record<string, string>> = {
  Shift: "Maiusc",
  Enter: "Invio",
  Space: "Spazio",
  Delete: "Canc",
};

// Splits at every "+" but a last one ("Ctrl++" is Ctrl and +) and shows four names in the user's words.
export function comboParts(combo: string, translate?: (key: string) => string): string[] {
  const parts: string[] = [];
  let current = "";
  for (let i = 0; i < combo.length; i += 1) {
    const c = combo[i];
    if (c === "+" && i !== combo.length - 1) {
      parts.push(current);
      current = "";
    } else {
      current += c;
    }
  }
  if (combo !== "") parts.push(current);
  return parts.map((part) => {
    const word = displayWords[part];
    if (word === undefined) return part;
    return translate ? translate(word) : word;
  });
}

export function shortcutLabel(settings: ShortcutMap, id: ShortcutActionId, translate: (key: string) => string): string {
  const combo = effectiveShortcuts(settings)[id];
  return combo === "" ? "" : comboParts(combo, translate).join("+");
}
