// One SFTP tab: the status bar, the server's questions, and once connected the local and remote panes with the
// transfer bar. The session lives in the program under the tab's id; this view only attaches to it.
import { useEffect, useRef, useState } from "preact/hooks";
import type { TabLayerProps } from "../app/areas";
import { UserNamePrompt } from "../editor/UserNamePrompt";
import { useTermSettings } from "../hooks/state";
import { ConfirmDialog, ContextMenu, FolderIcon, FolderPlusIcon, InputDialog, PromptDialog, type MenuItem, type MenuRequest } from "../kit";
import { statusView } from "../kit/status";
import { commandErrorText, translate, uiLanguage } from "../lib/translate";
import { getCurrentWebview } from "../lib/webview";
import {
  deleteTitle,
  insideRect,
  progressText,
  renameTarget,
  selectedEntries,
  speedText,
  transferText,
  type DirEntry,
} from "./model";
import { Pane } from "./Pane";
import { useBrowser, type Side } from "./useBrowser";
import { useSftpSession } from "./useSftpSession";
import { useTransfer } from "./useTransfer";

type Dialog =
  | { kind: "mkdir"; side: Side }
  | { kind: "rename"; entry: DirEntry }
  | { kind: "delete"; entries: DirEntry[] };

function TransferBar({ id, onCancel }: { id: string; onCancel(): void }) {
  const transfer = useTransfer(id);
  if (!transfer) return null;
  const { progress, speed } = transfer;
  return (
    <div class="transfer-bar" id="transfer-bar">
      <span class="transfer-text" title={progress.file}>
        {transferText(progress, translate)}
      </span>
      {progress.total > 0 ? <progress value={progress.done} max={progress.total} /> : <progress />}
      <span class="muted small transfer-amount">{progressText(progress, uiLanguage)}</span>
      {speed !== null ? <span class="muted small transfer-speed">{speedText(speed, uiLanguage)}</span> : null}
      <button type="button" class="btn small" id="transfer-cancel" onClick={onCancel}>
        {translate("Annulla")}
      </button>
    </div>
  );
}

interface BrowserViewProps {
  id: string;
  home: string;
  active: boolean;
  onCancel(): void;
}

function BrowserView({ id, home, active, onCancel }: BrowserViewProps) {
  const browser = useBrowser(id, home);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [menu, setMenu] = useState<MenuRequest | null>(null);
  const [dropping, setDropping] = useState(false);
  const remotePane = useRef<HTMLDivElement>(null);
  const uploadRef = useRef(browser.upload);
  uploadRef.current = browser.upload;

  // Files dragged in from other programs: only while this tab is the one shown, and only onto the remote pane.
  useEffect(() => {
    if (!active) return;
    let live = true;
    let stop: (() => void) | undefined;
    const over = (position: { x: number; y: number }) => {
      const element = remotePane.current;
      return element !== null && insideRect(position, window.devicePixelRatio, element.getBoundingClientRect());
    };
    void getCurrentWebview()
      .onDragDropEvent((event) => {
        if (event.type === "over") {
          setDropping(over(event.position));
        } else if (event.type === "drop") {
          setDropping(false);
          if (over(event.position)) uploadRef.current(event.paths);
        } else {
          setDropping(false);
        }
      })
      .then((unlisten) => (live ? (stop = unlisten) : unlisten()), () => undefined);
    return () => {
      live = false;
      stop?.();
      setDropping(false);
    };
  }, [active]);

  const hasLocal = browser.local.listing !== null;
  const remoteSelected = selectedEntries(browser.remote.listing, browser.remote.selection);
  const localSelected = selectedEntries(browser.local.listing, browser.local.selection);

  const localMenu = (entries: DirEntry[]): MenuItem[] => [
    { label: translate("Carica sul server"), action: () => browser.uploadSelected(entries) },
  ];
  const remoteMenu = (entries: DirEntry[]): MenuItem[] => {
    const items: MenuItem[] = [
      { label: translate("Scarica"), disabled: !hasLocal, action: () => browser.downloadSelected(entries) },
    ];
    if (entries.length === 1) {
      items.push({ label: translate("Rinomina…"), action: () => setDialog({ kind: "rename", entry: entries[0] }) });
    }
    items.push("separator", { label: translate("Elimina…"), danger: true, action: () => setDialog({ kind: "delete", entries }) });
    return items;
  };
  const openMenu = (side: Side) => (_: DirEntry, selection: Set<string>, x: number, y: number) => {
    const listing = side === "local" ? browser.local.listing : browser.remote.listing;
    const entries = selectedEntries(listing, selection);
    setMenu({ x, y, items: side === "local" ? localMenu(entries) : remoteMenu(entries) });
  };

  const paneHandlers = (side: Side) => ({
    onUp: () => browser.up(side),
    onReload: () => browser.reload(side),
    onPath: (path: string) => void browser.list(side, path),
    onEnter: (entry: DirEntry) => browser.enter(side, entry),
    onSelect: (change: (selection: ReadonlySet<string>) => Set<string>) => browser.select(side, change),
    onMenu: openMenu(side),
  });

  const newFolderButton = (side: Side) => (
    <button
      type="button"
      class="icon-btn small"
      data-action="mkdir"
      title={translate("Nuova cartella")}
      onClick={() => {
        if (side === "remote" || hasLocal) setDialog({ kind: "mkdir", side });
      }}
    >
      <FolderPlusIcon size={15} />
    </button>
  );

  return (
    <div class="panes">
      <Pane
        side="local"
        title={translate("Locale")}
        pane={browser.local}
        {...paneHandlers("local")}
        actions={
          <>
            <button
              type="button"
              class="icon-btn small"
              data-action="choose"
              title={translate("Scegli la cartella locale")}
              onClick={browser.chooseLocalFolder}
            >
              <FolderIcon size={15} />
            </button>
            {newFolderButton("local")}
            <button
              type="button"
              class="btn small primary"
              id="sftp-upload"
              title={translate("Carica sul server nella cartella remota corrente")}
              disabled={localSelected.length === 0}
              onClick={() => browser.uploadSelected()}
            >
              {translate("Carica")} →
            </button>
          </>
        }
      />
      <Pane
        side="remote"
        title={translate("Remoto")}
        pane={browser.remote}
        busy={browser.busy}
        dropping={dropping}
        paneRef={remotePane}
        {...paneHandlers("remote")}
        actions={
          <>
            {newFolderButton("remote")}
            <button
              type="button"
              class="btn small primary"
              id="sftp-download"
              title={hasLocal ? translate("Scarica nella cartella locale corrente") : translate("Scegli prima una cartella locale")}
              disabled={remoteSelected.length === 0 || !hasLocal}
              onClick={() => browser.downloadSelected()}
            >
              ← {translate("Scarica")}
            </button>
          </>
        }
      />
      <TransferBar id={id} onCancel={onCancel} />
      {menu ? <ContextMenu menu={menu} onClose={() => setMenu(null)} /> : null}
      {dialog?.kind === "mkdir" ? (
        <InputDialog
          title={translate("Nuova cartella")}
          confirm={translate("Crea")}
          onCancel={() => setDialog(null)}
          onConfirm={(text) => {
            setDialog(null);
            browser.makeFolder(dialog.side, text);
          }}
        />
      ) : null}
      {dialog?.kind === "rename" ? (
        <InputDialog
          title={translate("Rinomina")}
          initial={dialog.entry.name}
          confirm={translate("Rinomina")}
          onCancel={() => setDialog(null)}
          onConfirm={(text) => {
            setDialog(null);
            const name = renameTarget(dialog.entry.name, text);
            if (name !== null) browser.rename(dialog.entry, name);
          }}
        />
      ) : null}
      {dialog?.kind === "delete" ? (
        <ConfirmDialog
          title={deleteTitle(dialog.entries, translate)}
          message={translate("L'operazione non si può annullare. Le cartelle vengono eliminate con tutto il contenuto.")}
          confirm={translate("Elimina")}
          onCancel={() => setDialog(null)}
          onConfirm={() => {
            setDialog(null);
            browser.remove(dialog.entries);
          }}
        />
      ) : null}
    </div>
  );
}

export function SftpTab({ id, connection, active }: TabLayerProps) {
  const settings = useTermSettings();
  const session = useSftpSession(id, connection);
  const { state, prompt } = session;
  const status = statusView(state, session.localError, connection.host, settings.showStatusBar, translate, commandErrorText);

  return (
    <div class="sftp-tab" data-tab-id={id} data-state={state.kind}>
      {status.shown ? (
        <div class="statusbar" id={`sftp-status-${id}`}>
          <span class="dot" style={{ background: status.dot }} />
          <span class={status.error ? "status-text selectable error" : "status-text selectable"}>{status.text}</span>
          <div class="spacer" />
          {status.button === "disconnect" ? (
            <button type="button" class="btn small" data-action="disconnect" onClick={session.disconnect}>
              {translate("Disconnetti")}
            </button>
          ) : (
            <button
              type="button"
              class="btn small"
              data-action="reconnect"
              disabled={!session.canConnect}
              onClick={() => void session.connect()}
            >
              {translate("Riconnetti")}
            </button>
          )}
        </div>
      ) : null}
      {state.kind === "connected" ? (
        <BrowserView key={state.home} id={id} home={state.home} active={active} onCancel={session.cancelTransfer} />
      ) : (
        <div class="empty">
          <span class="empty-icon">
            <FolderIcon size={40} />
          </span>
          <h2>{translate("SFTP non connesso")}</h2>
          <p class="muted">{translate("Premi Connetti per sfogliare e trasferire file.")}</p>
        </div>
      )}
      {active && prompt ? <PromptDialog key={prompt.promptId} prompt={prompt} onDone={session.answer} /> : null}
      {active && session.askUser ? <UserNamePrompt connection={connection} onDone={session.userDone} /> : null}
    </div>
  );
}
