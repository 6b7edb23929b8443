// The tab and window manager of one window: which tabs it has and which is selected, opening and closing them,
// moving one into a new window and gathering the tabs of every other window into this one.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { callCommand, insideApp } from "../lib/bridge";
import { emit, emitTo, listen, type UnlistenFn } from "../lib/event";
import { reportError } from "../lib/host";
import { getCurrentWindow } from "../lib/window";
import { adoptTabs, detachTab, openTab, readTabs, terminalNumber, type Tab, type TabKind, type TabsState } from "./tabs";

export interface Launch {
  connectionId: string | null;
  kind: string | null;
  tabId: string | null;
}

export const MERGE_INTO_EVENT = "merge-into";
export const ADOPT_TABS_EVENT = "adopt-tabs";

export interface TabManager {
  tabs: readonly Tab[];
  selected: string | null;
  windowCount: number;
  setSelected(id: string | null): void;
  open(connectionId: string, kind: TabKind, forceNew?: boolean): void;
  close(tab: Tab): void;
  detach(tab: Tab): void;
  duplicateSelectedTerminal(): void;
  sftpForSelectedTerminal(): void;
  newWindow(launch?: Launch | null): Promise<void>;
  moveToNewWindow(tab: Tab): void;
  mergeOthers(): void;
  terminalNumber(tab: Tab): number;
}

export interface TabManagerOptions {
  // Shows a failure the user must know of (a tab that could not move).
  onError(error: unknown): void;
  // Writes what the window still has to save; awaited before a merge ends the window.
  beforeMerge(): Promise<void>;
}

// Ends a tab's session in the program. Not awaited; a failure is not shown.
export function closeTabSession(tab: Tab): void {
  const command = tab.kind === "terminal" ? "terminal_close" : "sftp_close";
  callCommand(command, { id: tab.id }).catch(() => {});
}

let launchAnswer: Promise<Launch | null> | undefined;

// A reload of the page keeps the window's tabs (their sessions run on in the program and the views re-attach):
// the web view's session storage lasts as long as the window, not the page.
const RELOAD_KEY = "ortivane-tabs";

function keepForReload(state: TabsState): void {
  try {
    sessionStorage.setItem(RELOAD_KEY, JSON.stringify(state.tabs));
  } catch {
    // no storage: a reload starts on the hosts tab
  }
}

function keptForReload(): { tabs: Tab[] } | null {
  try {
    const tabs = readTabs(JSON.parse(sessionStorage.getItem(RELOAD_KEY) ?? "[]"));
    return tabs.length > 0 ? { tabs } : null;
  } catch {
    return null;
  }
}

// The window's launch is taken once per page; every caller gets that same answer.
export function takeLaunchOnce(): Promise<Launch | null> {
  if (!launchAnswer) launchAnswer = callCommand<Launch | null>("take_launch");
  return launchAnswer;
}

// Unit tests start many managers in one page.
export function forgetLaunch(): void {
  launchAnswer = undefined;
}

export function useTabManager(options: TabManagerOptions): TabManager {
  const [state, setState] = useState<TabsState>({ tabs: [], selected: null });
  const [windowCount, setWindowCount] = useState(1);
  // Every operation works on the latest list, never on one captured by an earlier render.
  const latest = useRef(state);
  const optionsRef = useRef(options);
  optionsRef.current = options;

  const apply = useCallback((next: TabsState) => {
    latest.current = next;
    setState(next);
    keepForReload(next);
  }, []);

  const setSelected = useCallback((id: string | null) => apply({ ...latest.current, selected: id }), [apply]);

  const open = useCallback(
    (connectionId: string, kind: TabKind, forceNew = false) => apply(openTab(latest.current, connectionId, kind, forceNew)),
    [apply],
  );

  const detach = useCallback((tab: Tab) => apply(detachTab(latest.current, tab.id)), [apply]);

  const close = useCallback(
    (tab: Tab) => {
      detach(tab);
      closeTabSession(tab);
    },
    [detach],
  );

  const selectedTerminal = (): Tab | undefined => {
    const { tabs, selected } = latest.current;
    const tab = tabs.find((t) => t.id === selected);
    return tab && tab.kind === "terminal" ? tab : undefined;
  };

  const duplicateSelectedTerminal = useCallback(() => {
    const tab = selectedTerminal();
    if (tab) open(tab.connectionId, "terminal", true);
  }, [open]);

  const sftpForSelectedTerminal = useCallback(() => {
    const tab = selectedTerminal();
    if (tab) open(tab.connectionId, "sftp");
  }, [open]);

  const newWindow = useCallback(
    (launch?: Launch | null) => callCommand<null>("open_window", { launch: launch ?? null }).then(() => {}),
    [],
  );

  const moveToNewWindow = useCallback(
    (tab: Tab) => {
      const before = latest.current;
      const index = before.tabs.findIndex((t) => t.id === tab.id);
      if (index < 0) return;
      detach(tab);
      newWindow({ connectionId: tab.connectionId, kind: tab.kind, tabId: tab.id }).catch((error) => {
        // No window took the tab: it comes back where it stood, selected, with its session untouched.
        const now = latest.current;
        if (!now.tabs.some((t) => t.id === tab.id)) {
          const tabs = [...now.tabs];
          tabs.splice(Math.min(index, tabs.length), 0, tab);
          apply({ tabs, selected: tab.id });
        }
        optionsRef.current.onError(error);
      });
    },
    [apply, detach, newWindow],
  );

  const mergeOthers = useCallback(() => {
    if (!insideApp) return;
    emit(MERGE_INTO_EVENT, getCurrentWindow().label).catch((error) => reportError("merge-into not sent", error));
  }, []);

  useEffect(() => {
    if (!insideApp) return;
    let alive = true;
    const stops: UnlistenFn[] = [];
    const keep = (stop: UnlistenFn) => {
      if (alive) stops.push(stop);
      else stop();
    };
    const self = getCurrentWindow();

    const start = async () => {
      const kept = keptForReload();
      if (kept) apply(adoptTabs(latest.current, kept.tabs).state);
      const launch = await takeLaunchOnce().catch(() => null);
      if (!alive) return;
      if (launch && launch.connectionId && launch.kind && (launch.kind === "terminal" || launch.kind === "sftp")) {
        if (launch.tabId) {
          apply(adoptTabs(latest.current, [{ id: launch.tabId, connectionId: launch.connectionId, kind: launch.kind }]).state);
        } else {
          apply(openTab(latest.current, launch.connectionId, launch.kind, false));
        }
      }
      const count = await callCommand<number>("window_count").catch(() => null);
      if (!alive) return;
      if (typeof count === "number") setWindowCount(count);

      keep(
        await listen<number>("windows-changed", (payload) => {
          if (alive && typeof payload === "number") setWindowCount(payload);
        }),
      );
      keep(
        await listen<string>(MERGE_INTO_EVENT, (gatherer) => {
          if (!alive || typeof gatherer !== "string" || gatherer === self.label) return;
          void handOver(gatherer);
        }),
      );
      keep(
        await self.listen(ADOPT_TABS_EVENT, (payload) => {
          if (!alive) return;
          const present = latest.current.tabs;
          const { state: next, skipped } = adoptTabs(latest.current, readTabs(payload));
          apply(next);
          // A second SFTP tab of a host is not shown here: its session must not run on unseen.
          for (const tab of skipped) {
            if (!present.some((t) => t.id === tab.id)) closeTabSession(tab);
          }
        }),
      );
      keep(
        await self.onCloseRequested(() => {
          for (const tab of latest.current.tabs) closeTabSession(tab);
        }),
      );
    };

    // This window gives its tabs, as they stand, to the gathering one and goes away without closing sessions.
    // What it still has to save is written first: a save that fails keeps the window, its tabs and its edits.
    // One hand-over at a time: two windows gathering at once would otherwise both get these tabs.
    let handingOver = false;
    const handOver = async (gatherer: string) => {
      if (handingOver) return;
      handingOver = true;
      try {
        await optionsRef.current.beforeMerge();
      } catch (error) {
        handingOver = false;
        reportError("the window stays: saving before the merge failed", error);
        return;
      }
      const tabs = [...latest.current.tabs];
      try {
        await emitTo(gatherer, ADOPT_TABS_EVENT, tabs);
      } catch (error) {
        handingOver = false;
        reportError("adopt-tabs not sent; the window keeps its tabs", error);
        return;
      }
      apply({ tabs: [], selected: null });
      await self.destroy().catch((error) => reportError("the merged window was not destroyed", error));
    };

    void start().catch((error) => reportError("the tab manager did not start", error));
    return () => {
      alive = false;
      for (const stop of stops) stop();
    };
  }, [apply]);

  return {
    tabs: state.tabs,
    selected: state.selected,
    windowCount,
    setSelected,
    open,
    close,
    detach,
    duplicateSelectedTerminal,
    sftpForSelectedTerminal,
    newWindow,
    moveToNewWindow,
    mergeOthers,
    terminalNumber: (tab: Tab) => terminalNumber(latest.current.tabs, tab),
  };
}
