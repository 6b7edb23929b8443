// The tabs of one window. A tab is only a record here: its SSH session lives in the program, keyed by the tab's
// id, which is what lets a tab move between windows without touching its session.
import type { Connection } from "../lib/types";

export type TabKind = "terminal" | "sftp";

export interface Tab {
  id: string;
  connectionId: string;
  kind: TabKind;
}

export interface TabsState {
  tabs: readonly Tab[];
  // null: the hosts tab.
  selected: string | null;
}

// A random version 4 UUID in upper case with hyphens: also the id of the tab's session in the program.
export function newTabId(): string {
  return crypto.randomUUID().toUpperCase();
}

// Selects the first tab of the host and kind, unless a new terminal is asked for; else appends a new tab.
export function openTab(
  state: TabsState,
  connectionId: string,
  kind: TabKind,
  forceNew: boolean,
  makeId: () => string = newTabId,
): TabsState {
  if (!(forceNew && kind === "terminal")) {
    const existing = state.tabs.find((t) => t.connectionId === connectionId && t.kind === kind);
    if (existing) return { tabs: state.tabs, selected: existing.id };
  }
  const tab: Tab = { id: makeId(), connectionId, kind };
  return { tabs: [...state.tabs, tab], selected: tab.id };
}

// Removes a tab; a selected one hands the selection to the tab now at its place, else the last, else the hosts.
export function detachTab(state: TabsState, id: string): TabsState {
  const index = state.tabs.findIndex((t) => t.id === id);
  if (index < 0) return state;
  const tabs = state.tabs.filter((t) => t.id !== id);
  if (state.selected !== id) return { tabs, selected: state.selected };
  const next = tabs[index] ?? tabs[tabs.length - 1];
  return { tabs, selected: next ? next.id : null };
}

// Tabs from a launch or another window. A tab already here, or a second SFTP tab of a host, is skipped; the
// skipped ones are answered so their sessions can be dealt with.
export function adoptTabs(state: TabsState, incoming: readonly Tab[]): { state: TabsState; skipped: Tab[] } {
  const tabs = [...state.tabs];
  const skipped: Tab[] = [];
  let last: string | null = null;
  for (const tab of incoming) {
    const duplicate =
      tabs.some((t) => t.id === tab.id) ||
      (tab.kind === "sftp" && tabs.some((t) => t.kind === "sftp" && t.connectionId === tab.connectionId));
    if (duplicate) {
      skipped.push(tab);
      continue;
    }
    tabs.push(tab);
    last = tab.id;
  }
  if (last === null) return { state, skipped };
  return { state: { tabs, selected: last }, skipped };
}

// A terminal's place among the window's terminals on the same host, from 1; 1 for an SFTP tab.
export function terminalNumber(tabs: readonly Tab[], tab: Tab): number {
  if (tab.kind !== "terminal") return 1;
  let n = 0;
  for (const t of tabs) {
    if (t.kind === "terminal" && t.connectionId === tab.connectionId) {
      n += 1;
      if (t.id === tab.id) return n;
    }
  }
  return 1;
}

export function tabLabel(
  tab: Tab,
  number: number,
  connections: readonly Connection[],
  translate: (key: string, ...values: string[]) => string,
): string {
  const host = connections.find((c) => c.id === tab.connectionId);
  const name = host && host.name ? host.name : "?";
  if (tab.kind === "sftp") return translate("SFTP · %@", name);
  return number === 1 ? name : `${name} (${number})`;
}

// Tabs as another window hands them over: anything that is not a tab record is dropped.
export function readTabs(payload: unknown): Tab[] {
  if (!Array.isArray(payload)) return [];
  return payload.filter(
    (t): t is Tab =>
      t !== null &&
      typeof t === "object" &&
      typeof t.id === "string" &&
      t.id !== "" &&
      typeof t.connectionId === "string" &&
      (t.kind === "terminal" || t.kind === "sftp"),
  );
}
