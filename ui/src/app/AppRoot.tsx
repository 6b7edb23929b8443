// The root of a window: the tab bar over the stage, one layer per tab kept mounted, the frame's dialogs, the
// application shortcuts and the update check at start.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ContextMenu, NoticeDialog, type MenuItem, type MenuRequest } from "../kit";
import { lazyView } from "../kit/lazy";
import { useSnippets, useStartStates, useTermSettings } from "../hooks/state";
import { callCommand, insideApp } from "../lib/bridge";
import { commandErrorText, translate } from "../lib/translate";
import { snippetTitle } from "../lib/users";
import { getCurrentWindow } from "../lib/window";
import { matchShortcut } from "../settings/shortcuts";
import { focusShownTerminal } from "../terminal/focus";
import type { UpdateState } from "../updates/UpdatesDialog";
import { appVersion, checkForUpdate } from "../updates/updater";
import { FrameContext, type Frame } from "./frame";
import { TabBar } from "./TabBar";
import type { Tab } from "./tabs";
import { useTabManager } from "./useTabManager";
import { SftpTab, TerminalTab, useHostsArea } from "./views";

// The frame's dialogs load when first opened.
const SettingsDialog = lazyView(() => import("../settings/SettingsDialog").then((m) => m.SettingsDialog));
const UpdatesDialog = lazyView(() => import("../updates/UpdatesDialog").then((m) => m.UpdatesDialog));

// Any press in the home may be the first click of a host's double click or its terminal button.
function preloadTabViews() {
  for (const view of [TerminalTab, SftpTab]) view.load().catch(() => undefined);
}

// Last in the window: effects run in the order components finish rendering, so its first one runs after those of
// every view rendered with it, even when the root itself still has effects of an earlier render waiting.
function AfterViews({ run }: { run: () => void }) {
  useEffect(run, []);
  return null;
}

interface Notice {
  title: string;
  message: string;
}

// null: closed; undefined: open and checking by itself; a state: open at that state.
type UpdatesDialogState = UpdateState | undefined | null;

export function AppRoot() {
  const [notice, setNotice] = useState<Notice | null>(null);
  const [menu, setMenu] = useState<MenuRequest | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [quickConnect, setQuickConnect] = useState(0);
  const [updates, setUpdates] = useState<UpdatesDialogState>(null);
  const updatesRef = useRef<UpdatesDialogState>(null);
  updatesRef.current = updates;
  const flushRef = useRef<() => Promise<void>>(() => Promise.resolve());

  const showNotice = (title: string, message: string) => setNotice({ title, message });
  const tabs = useTabManager({
    onError: (error) => showNotice(translate("Sposta in nuova finestra"), commandErrorText(error)),
    beforeMerge: () => flushRef.current(),
  });
  const openSettings = () => setSettingsOpen(true);
  const openUpdates = () => setUpdates(undefined);
  const hosts = useHostsArea({ tabs, quickConnect, openSettings, openUpdates, showNotice });
  flushRef.current = hosts.flush;
  // Asked right after the host store, so the home waits for both and renders once.
  const startStates = useStartStates();
  const settings = useTermSettings();
  const snippets = useSnippets();
  const self = getCurrentWindow();

  // Application shortcuts, after the terminal and the fields have seen the key (bubbling phase).
  const shortcutState = useRef({ settings, tabs });
  shortcutState.current = { settings, tabs };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const { settings: current, tabs: manager } = shortcutState.current;
      const action = matchShortcut(event, current);
      if (action === null) return;
      event.preventDefault();
      switch (action) {
        case "newWindow":
          manager.newWindow().catch(() => {});
          break;
        case "newTerminal":
          manager.duplicateSelectedTerminal();
          break;
        case "openSftp":
          manager.sftpForSelectedTerminal();
          break;
        case "settings":
          setSettingsOpen(true);
          break;
        case "quickConnect":
          manager.setSelected(null);
          setQuickConnect((n) => n + 1);
          break;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // The main window looks for an update once; a window opened later never does by itself.
  useEffect(() => {
    if (!insideApp || self.label !== "main") return;
    let alive = true;
    Promise.all([checkForUpdate(), appVersion()]).then(
      ([update, current]) => {
        if (alive && update && updatesRef.current === null) setUpdates({ kind: "available", update, current });
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  const frame: Frame = useMemo(
    () => ({ tabs, connections: hosts.connections, quickConnect, openSettings, openUpdates, showNotice }),
    [tabs, hosts.connections, quickConnect],
  );

  if (!hosts.ready || !startStates.ready) return <div class="fatal" />;

  const tabMenu = (tab: Tab, event: MouseEvent) => {
    const items: MenuItem[] = [];
    if (tab.kind === "terminal") {
      items.push({ label: translate("Nuovo terminale per questo host"), action: () => tabs.open(tab.connectionId, "terminal", true) });
      items.push({ label: translate("Apri SFTP"), action: () => tabs.open(tab.connectionId, "sftp") });
      if (snippets.length > 0) {
        items.push({
          label: translate("Esegui snippet"),
          submenu: snippets.map((snippet) => ({
            label: snippetTitle(snippet, translate("Senza nome")),
            action: () => {
              callCommand("terminal_run_script", { ids: [tab.id], script: snippet.script }).catch(() => {});
              focusShownTerminal();
            },
          })),
        });
      }
    }
    if (hosts.isTemporary(tab.connectionId)) {
      items.push({ label: translate("Aggiungi agli host"), action: () => hosts.addToHosts(tab.connectionId) });
      items.push("separator");
    }
    items.push({ label: translate("Sposta in nuova finestra"), action: () => tabs.moveToNewWindow(tab) });
    items.push({ label: translate("Riunisci le finestre"), disabled: tabs.windowCount < 2, action: () => tabs.mergeOthers() });
    items.push("separator");
    items.push({ label: translate("Chiudi scheda"), action: () => tabs.close(tab) });
    setMenu({ x: event.clientX, y: event.clientY, items });
  };

  return (
    <FrameContext.Provider value={frame}>
      <div class="app" id="app">
        <TabBar
          tabs={tabs.tabs}
          selected={tabs.selected}
          connections={hosts.connections}
          terminalNumber={tabs.terminalNumber}
          onSelect={tabs.setSelected}
          onClose={tabs.close}
          onContextMenu={tabMenu}
          onNewWindow={() => {
            tabs.newWindow().catch(() => {});
          }}
        />
        <div class="stage">
          <div
            class={tabs.selected === null ? "layer visible" : "layer"}
            id="layer-hosts"
            onPointerDownCapture={preloadTabViews}
          >
            {hosts.home}
          </div>
          {tabs.tabs.map((tab) => {
            const connection = hosts.connections.find((c) => c.id === tab.connectionId);
            const View = tab.kind === "sftp" ? SftpTab : TerminalTab;
            const active = tab.id === tabs.selected;
            return (
              <div key={tab.id} class={active ? "layer visible" : "layer"} data-layer={tab.id}>
                {connection ? <View id={tab.id} connection={connection} active={active} window={self} /> : null}
              </div>
            );
          })}
        </div>
        {hosts.overlays}
        {notice ? <NoticeDialog title={notice.title} message={notice.message} onClose={() => setNotice(null)} /> : null}
        {menu ? <ContextMenu menu={menu} onClose={() => setMenu(null)} /> : null}
        {settingsOpen ? <SettingsDialog onClose={() => setSettingsOpen(false)} /> : null}
        {updates !== null ? (
          <UpdatesDialog initial={updates} beforeInstall={hosts.flush} onClose={() => setUpdates(null)} />
        ) : null}
        <AfterViews run={startStates.taken} />
      </div>
    </FrameContext.Provider>
  );
}
