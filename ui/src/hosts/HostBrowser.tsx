// The hosts and folders of the window's archive: search and quick connect, the breadcrumb, folder and host
// cards with their menus, the folder dialogs, and dragging hosts into folders.
import { Fragment } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { useUserResolver } from "../hooks/state";
import {
  ConfirmDialog,
  ContextMenu,
  CutText,
  FolderIcon,
  FolderPlusIcon,
  DownloadIcon,
  FingerprintIcon,
  InputDialog,
  MaskIcon,
  prepareMaskIcons,
  SlidersIcon,
  PlusIcon,
  SearchIcon,
  ServerIcon,
  TerminalIcon,
  DriveIcon,
  type MenuItem,
  type MenuRequest,
} from "../kit";
import { translate } from "../lib/translate";
import type { Connection } from "../lib/types";
import { editionText } from "../vault/secrets";
import { CardGrid } from "./CardGrid";
import {
  addFolder,
  allFolders,
  compareNames,
  connectionDetail,
  folderPath,
  moveHosts,
  parseQuickConnect,
  prepareSearch,
  removeFolder,
  renameFolder,
  searchConnections,
  type Archive,
  type HostActions,
} from "./model";
import type { Change } from "./store";

export const DRAG_THRESHOLD_PX = 5;
export const PAINTED_MARK = "ortivane-hosts-painted";

export interface HostBrowserProps {
  archive: Archive;
  update: (change: Change) => void;
  actions: HostActions;
  quickConnect: number;
}

type FolderDialog = { kind: "new" } | { kind: "rename"; path: string } | { kind: "delete"; path: string };

interface Drag {
  host: Connection;
  label: string;
  startX: number;
  startY: number;
  moving: boolean;
  x: number;
  y: number;
  target: string | null;
}

// The number of hosts in each folder, its sub-folders included. Hosts share few folder texts: each is split
// once.
export function hostCounts(archive: Archive): Map<string, number> {
  const perText = new Map<string, number>();
  for (const host of archive.connections) perText.set(host.folder ?? "", (perText.get(host.folder ?? "") ?? 0) + 1);
  const counts = new Map<string, number>();
  for (const [text, count] of perText) {
    const parts = folderPath.components(text);
    for (let i = 1; i <= parts.length; i++) {
      const path = parts.slice(0, i).join("/");
      counts.set(path, (counts.get(path) ?? 0) + count);
    }
  }
  return counts;
}

// The hosts whose folder is `shown`, sorted by name; each folder text is normalised once.
export function hostsIn(connections: readonly Connection[], shown: string): Connection[] {
  const normal = new Map<string, string>();
  const inShown = (folder: string) => {
    let path = normal.get(folder);
    if (path === undefined) {
      path = folderPath.normalize(folder);
      normal.set(folder, path);
    }
    return path === shown;
  };
  return connections.filter((host) => inShown(host.folder ?? "")).sort((a, b) => compareNames(a.name, b.name));
}

export function HostBrowser({ archive, update, actions, quickConnect }: HostBrowserProps) {
  const users = useUserResolver();
  const [search, setSearch] = useState("");
  const [shown, setShown] = useState("");
  const [dialog, setDialog] = useState<FolderDialog | null>(null);
  const [menu, setMenu] = useState<MenuRequest | null>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  const dragRef = useRef<Drag | null>(null);
  const field = useRef<HTMLInputElement>(null);

  useMemo(() => prepareMaskIcons([ServerIcon, FolderIcon, FingerprintIcon, TerminalIcon, DriveIcon, SlidersIcon]), []);
  const folders = useMemo(() => allFolders(archive), [archive]);
  const counts = useMemo(() => hostCounts(archive), [archive.connections]);
  const matches = useMemo(
    () => (search === "" ? [] : searchConnections(archive, search, users.userOf)),
    [archive, search, users.userOf],
  );
  const hostsHere = useMemo(() => hostsIn(archive.connections, shown), [archive.connections, shown]);
  // The search texts of a new host list are prepared between other work, before the first key press.
  useEffect(() => prepareSearch(archive.connections), [archive.connections]);
  const subFolders = useMemo(
    () => folders.filter((path) => path !== shown && folderPath.parent(path) === shown),
    [folders, shown],
  );
  const quick = parseQuickConnect(search);

  // Once per page, after the first paint of the browser: the start-up benchmark reads this mark.
  useEffect(() => {
    if (performance.getEntriesByName(PAINTED_MARK).length > 0) return;
    requestAnimationFrame(() => setTimeout(() => performance.mark(PAINTED_MARK), 0));
  }, []);

  useEffect(() => {
    if (quickConnect === 0) return;
    field.current?.focus();
    requestAnimationFrame(() => field.current?.select());
  }, [quickConnect]);

  const connect = () => {
    if (search !== "" && matches.length === 1) {
      actions.open(matches[0].id, "terminal");
      return;
    }
    if (quick) {
      actions.quickConnect(quick);
      setSearch("");
    }
  };

  // Drag and drop of a host onto a folder: the nearest element at the pointer that names a folder. The window's
  // pointer listeners stand from the press on, so no move is missed before the next render.
  const setDragState = (next: Drag | null) => {
    dragRef.current = next;
    setDrag(next);
  };
  const updateRef = useRef(update);
  updateRef.current = update;
  const stopDrag = useRef<(() => void) | null>(null);
  useEffect(() => () => stopDrag.current?.(), []);

  const beginDrag = (host: Connection, x: number, y: number) => {
    stopDrag.current?.();
    setDragState({ host, label: host.name || translate("Senza nome"), startX: x, startY: y, moving: false, x, y, target: null });
    const move = (event: PointerEvent) => {
      const current = dragRef.current;
      if (!current) return;
      const moving =
        current.moving ||
        Math.hypot(event.clientX - current.startX, event.clientY - current.startY) >= DRAG_THRESHOLD_PX;
      if (!moving) return;
      const under = document.elementFromPoint(event.clientX, event.clientY);
      const holder = under?.closest("[data-drop-folder]");
      const target = holder ? holder.getAttribute("data-drop-folder") : null;
      setDragState({ ...current, moving, x: event.clientX, y: event.clientY, target });
    };
    const end = () => {
      const current = dragRef.current;
      stop();
      setDragState(null);
      if (!current?.moving) return;
      if (current.target !== null) {
        const folder = current.target;
        updateRef.current((a) => moveHosts(a, [current.host.id], folder));
      }
      // The click that follows the release is not a click on what lies under the pointer.
      const swallow = (event: MouseEvent) => {
        event.stopPropagation();
        event.preventDefault();
      };
      window.addEventListener("click", swallow, true);
      setTimeout(() => window.removeEventListener("click", swallow, true), 50);
    };
    const stop = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", end);
      window.removeEventListener("pointercancel", end);
      stopDrag.current = null;
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", end);
    window.addEventListener("pointercancel", end);
    stopDrag.current = stop;
  };

  const targeted = (path: string) => (drag?.moving && drag.target === path ? " targeted" : "");

  const hostMenu = (host: Connection, x: number, y: number) => {
    const own = folderPath.normalize(host.folder);
    const items: MenuItem[] = [
      { label: translate("Apri terminale"), action: () => actions.open(host.id, "terminal") },
      { label: translate("Nuovo terminale"), action: () => actions.open(host.id, "terminal", true) },
      { label: translate("Apri in nuova finestra"), action: () => actions.openInNewWindow(host.id) },
      { label: translate("Riunisci le finestre"), action: actions.mergeWindows, disabled: actions.windowCount < 2 },
      { label: translate("Apri SFTP"), action: () => actions.open(host.id, "sftp") },
      "separator",
      { label: translate("Modifica…"), action: () => actions.edit(host.id) },
      { label: translate("Duplica"), action: () => actions.duplicate(host) },
      { label: translate("Esporta host…"), action: () => actions.exportHost(host) },
      {
        label: translate("Sposta in"),
        submenu: [
          {
            label: translate("Hosts (radice)"),
            disabled: own === "",
            action: () => update((a) => moveHosts(a, [host.id], "")),
          },
          ...folders.map((path) => ({
            label: path,
            disabled: path === own,
            action: () => update((a) => moveHosts(a, [host.id], path)),
          })),
        ],
      },
      "separator",
      { label: translate("Elimina…"), danger: true, action: () => actions.remove(host) },
    ];
    setMenu({ x, y, items });
  };

  const folderMenu = (path: string, x: number, y: number) =>
    setMenu({
      x,
      y,
      items: [
        { label: translate("Apri"), action: () => setShown(path) },
        { label: translate("Rinomina…"), action: () => setDialog({ kind: "rename", path }) },
        "separator",
        { label: translate("Elimina cartella…"), danger: true, action: () => setDialog({ kind: "delete", path }) },
      ],
    });

  const hostCard = (host: Connection, showFolder: boolean) => {
    const folder = folderPath.normalize(host.folder);
    const tags = Array.isArray(host.tags) ? (host.tags as unknown[]).filter((t) => typeof t === "string") : [];
    return (
      <div
        key={host.id}
        class="card host-card"
        data-host-id={host.id}
        onDblClick={() => actions.open(host.id, "terminal")}
        onContextMenu={(event) => {
          event.preventDefault();
          hostMenu(host, event.clientX, event.clientY);
        }}
        onPointerDown={(event) => {
          if (event.button !== 0 || (event.target as Element).closest("button")) return;
          beginDrag(host, event.clientX, event.clientY);
        }}
      >
        <span class="card-icon gradient">
          <MaskIcon icon={ServerIcon} size={20} />
        </span>
        <div class="card-text">
          <CutText class="card-title" text={host.name || translate("Senza nome")} />
          <CutText class="card-detail" text={connectionDetail(host, translate("host non impostato"), users.userOf(host))} />
          {tags.length > 0 ? <CutText class="card-detail" text={tags.join(", ")} /> : null}
          {showFolder && folder !== "" ? (
            <div class="card-folder">
              <MaskIcon icon={FolderIcon} size={11} />
              {folder}
            </div>
          ) : null}
        </div>
        {host.requireBiometrics ? (
          <span
            class="muted"
            title={editionText("Protetto da Windows Hello", "Protetto dalla password principale")}
          >
            <MaskIcon icon={FingerprintIcon} size={14} />
          </span>
        ) : null}
        <div class="card-buttons">
          <button type="button" title={translate("Apri terminale")} onClick={() => actions.open(host.id, "terminal")}>
            <MaskIcon icon={TerminalIcon} size={15} />
          </button>
          <button type="button" title={translate("Apri SFTP")} onClick={() => actions.open(host.id, "sftp")}>
            <MaskIcon icon={DriveIcon} size={15} />
          </button>
          <button type="button" title={translate("Modifica")} onClick={() => actions.edit(host.id)}>
            <MaskIcon icon={SlidersIcon} size={15} />
          </button>
        </div>
      </div>
    );
  };

  const folderCard = (path: string) => (
    <div
      key={path}
      class={`card folder-card${targeted(path)}`}
      data-drop-folder={path}
      onDblClick={() => setShown(path)}
      onContextMenu={(event) => {
        event.preventDefault();
        folderMenu(path, event.clientX, event.clientY);
      }}
    >
      <span class="card-icon folder">
        <MaskIcon icon={FolderIcon} size={20} />
      </span>
      <div class="card-text">
        <CutText class="card-title" text={folderPath.name(path)} />
        <div class="card-detail">{translate("%lld host", counts.get(path) ?? 0)}</div>
      </div>
    </div>
  );

  let content;
  if (archive.connections.length === 0 && folders.length === 0) {
    content = (
      <div class="empty" id="hosts-empty">
        <span class="empty-icon">
          <ServerIcon size={40} />
        </span>
        <h3>{translate("Nessun host")}</h3>
        <p class="muted">{translate("Aggiungi il primo host, oppure scrivi utente@indirizzo nella barra qui sopra.")}</p>
      </div>
    );
  } else if (search !== "") {
    content = (
      <CardGrid key="results" kind="results" id="host-results" items={matches} card={(host) => hostCard(host, true)} />
    );
  } else if (subFolders.length === 0 && hostsHere.length === 0) {
    content = (
      <div class={`empty drop-area${targeted(shown)}`} data-drop-folder={shown}>
        <span class="empty-icon">
          <FolderIcon size={40} />
        </span>
        <h3>{translate("Cartella vuota")}</h3>
        <p class="muted">{translate("Trascina qui degli host, oppure creane di nuovi.")}</p>
      </div>
    );
  } else {
    content = (
      <>
        {subFolders.length > 0 ? (
          <>
            <div class="section-title">{translate("Cartelle")}</div>
            <CardGrid key="folders" kind="folders" items={subFolders} card={folderCard} />
          </>
        ) : null}
        {hostsHere.length > 0 ? (
          <>
            <div class="section-title">{translate("Hosts")}</div>
            <CardGrid key="hosts" kind="hosts" items={hostsHere} card={(host) => hostCard(host, false)} />
          </>
        ) : null}
      </>
    );
  }

  const crumbs = folderPath.components(shown);
  return (
    <div class={drag?.moving ? "hosts dragging" : "hosts"} id="host-browser">
      <form
        class="searchbar"
        onSubmit={(event) => {
          event.preventDefault();
          connect();
        }}
      >
        <SearchIcon size={16} />
        <input
          ref={field}
          id="host-search"
          value={search}
          spellcheck={false}
          placeholder={translate("Cerca un host o scrivi ssh utente@indirizzo…")}
          onInput={(event) => setSearch(event.currentTarget.value)}
        />
        <button type="submit" class="btn primary small" id="quick-connect" disabled={quick === null}>
          {translate("Connetti")}
        </button>
      </form>
      {search === "" ? (
        <div class="crumb-wrap" id="breadcrumb">
          <button
            type="button"
            class={`crumb${shown === "" ? " current" : ""}${targeted("")}`}
            data-drop-folder=""
            onClick={() => setShown("")}
          >
            {translate("Hosts")}
          </button>
          {crumbs.map((name, index) => {
            const path = crumbs.slice(0, index + 1).join("/");
            return (
              <Fragment key={path}>
                <span>/</span>
                <button
                  type="button"
                  class={`crumb${path === shown ? " current" : ""}${targeted(path)}`}
                  data-drop-folder={path}
                  onClick={() => setShown(path)}
                >
                  {name}
                </button>
              </Fragment>
            );
          })}
        </div>
      ) : null}
      <div class="toolbar">
        <button type="button" class="btn" id="add-host" onClick={() => actions.add(shown)}>
          <PlusIcon size={14} />
          {translate("Nuovo host")}
        </button>
        <button type="button" class="btn" id="new-folder" onClick={() => setDialog({ kind: "new" })}>
          <FolderPlusIcon size={14} />
          {translate("Nuova cartella")}
        </button>
        <button type="button" class="btn" id="import-hosts" onClick={actions.importHosts}>
          <DownloadIcon size={14} />
          {translate("Importa host…")}
        </button>
        <div class="spacer" />
        <span class="muted" id="host-count">
          {translate("%lld host", archive.connections.length)}
        </span>
      </div>
      <div class="scroll" id="host-list">
        {content}
      </div>
      {drag?.moving ? (
        <div class="drag-ghost" style={{ left: `${drag.x + 12}px`, top: `${drag.y + 12}px` }}>
          {drag.label}
        </div>
      ) : null}
      {menu ? <ContextMenu menu={menu} onClose={() => setMenu(null)} /> : null}
      {dialog?.kind === "new" ? (
        <InputDialog
          title={translate("Nuova cartella")}
          message={translate("Per una sottocartella scrivi il percorso, per esempio Clienti/Roma.")}
          confirm={translate("Crea")}
          onCancel={() => setDialog(null)}
          onConfirm={(text) => {
            setDialog(null);
            update((a) => addFolder(a, shown, text) ?? a);
          }}
        />
      ) : null}
      {dialog?.kind === "rename" ? (
        <InputDialog
          title={translate("Rinomina cartella")}
          initial={folderPath.name(dialog.path)}
          confirm={translate("Rinomina")}
          onCancel={() => setDialog(null)}
          onConfirm={(text) => {
            setDialog(null);
            const path = dialog.path;
            const renamed = renameFolder(archive, shown, path, text);
            if (!renamed) return;
            update((a) => renameFolder(a, shown, path, text)?.archive ?? a);
            setShown(renamed.path);
          }}
        />
      ) : null}
      {dialog?.kind === "delete" ? (
        <ConfirmDialog
          title={translate("Eliminare la cartella “%@”?", folderPath.name(dialog.path))}
          message={translate("Gli host al suo interno non vengono eliminati: salgono alla cartella superiore.")}
          confirm={translate("Elimina cartella")}
          onCancel={() => setDialog(null)}
          onConfirm={() => {
            setDialog(null);
            const path = dialog.path;
            update((a) => removeFolder(a, shown, path).archive);
            setShown(removeFolder(archive, shown, path).path);
          }}
        />
      ) : null}
    </div>
  );
}
