// The hosts area of a window: the host store and the temporary hosts, the actions the home hands to its views
// (add, duplicate, remove, quick connect, export, import), the imports from the command line and a second
// start, the connection editor, and the upkeep that closes tabs of hosts that are gone.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { HomeSection, HostsArea, HostsAreaInput } from "../app/areas";
import { useSessionUsers, useTermSettings, useUserResolver } from "../hooks/state";
import { ConfirmDialog } from "../kit";
import { lazyView } from "../kit/lazy";
import { callCommand, insideApp } from "../lib/bridge";
import { open as openDialog, save as saveDialog } from "../lib/dialog";
import { listen } from "../lib/event";
import { commandErrorText, translate } from "../lib/translate";
import type { Connection } from "../lib/types";
import { confirmUser, editionText, secretCopy, secretDeleteAll } from "../vault/secrets";
import { stopHostRules } from "../forward/commands";
import { HostsHome } from "./HostsHome";
import {
  duplicateConnection,
  exportArchive,
  exportFileName,
  mergeArchives,
  newConnection,
  removeConnection,
  type Archive,
  type HostActions,
} from "./model";
import { useHostStore } from "./store";
import { makeTemporaryHost, useTemporaryHosts } from "./temporary";

const ConnectionEditor = lazyView(() => import("../editor/ConnectionEditor").then((m) => m.ConnectionEditor));

export function archiveFileFilter(extensions: string[] = ["ortivane"]) {
  return { name: translate("Archivio connessioni Ortivane"), extensions };
}

export function defaultPort(settings: { defaultPort?: number }): number {
  return settings.defaultPort && settings.defaultPort > 0 ? settings.defaultPort : 22;
}

// Reads the files one after another; only the last failure is kept.
export async function readArchives(paths: readonly string[]): Promise<{ archives: Archive[]; failure: string | null }> {
  const archives: Archive[] = [];
  let failure: string | null = null;
  for (const path of paths) {
    try {
      archives.push(await callCommand<Archive>("read_archive_file", { path }));
    } catch (error) {
      const record = error as { kind?: unknown; message?: unknown } | null;
      failure =
        record?.kind === "invalid"
          ? translate("Il file non è un archivio Ortivane valido.")
          : translate("Impossibile leggere il file: %@", typeof record?.message === "string" ? record.message : commandErrorText(error));
    }
  }
  return { archives, failure };
}

export function importNotice(added: number, skipped: number, failure: string | null): string {
  if (failure !== null && added === 0 && skipped === 0) return failure;
  return translate(
    "Importati %lld host, %lld già presenti. Password e chiavi non sono incluse: vanno reinserite se servono.",
    added,
    skipped,
  );
}

export function useHostsArea(input: HostsAreaInput, sections: readonly HomeSection[]): HostsArea {
  const store = useHostStore();
  const temporary = useTemporaryHosts();
  const settings = useTermSettings();
  const users = useUserResolver();
  const sessionUsers = useSessionUsers();
  const { tabs, showNotice } = input;
  const [editing, setEditing] = useState<string | null>(null);
  const [removing, setRemoving] = useState<Connection | null>(null);
  const archive = store.archive;
  // Actions run long after the render that made them: they read the latest archive here.
  const latest = useRef(archive);
  latest.current = archive;

  const appendHost = (host: Connection) =>
    store.update((a) => (a.connections.some((c) => c.id === host.id) ? a : { ...a, connections: [...a.connections, host] }));

  const importArchives = async (paths: readonly string[]) => {
    if (paths.length === 0) return;
    const { archives, failure } = await readArchives(paths);
    const current = latest.current;
    if (!current) return;
    const { added, skipped } = mergeArchives(current, archives);
    store.update((a) => mergeArchives(a, archives).archive);
    showNotice(translate("Importazione"), importNotice(added, skipped, failure));
  };
  const importRef = useRef(importArchives);
  importRef.current = importArchives;

  // Files named at start and by a second start, once this window's archive is loaded.
  const loaded = archive !== null;
  useEffect(() => {
    if (!loaded || !insideApp) return;
    let stop: (() => void) | undefined;
    let live = true;
    callCommand<string[]>("take_pending_imports").then(
      (paths) => void importRef.current(Array.isArray(paths) ? paths : []),
      () => undefined,
    );
    void listen<string[]>("import-files", (paths) => void importRef.current(Array.isArray(paths) ? paths : [])).then(
      (unlisten) => (live ? (stop = unlisten) : unlisten()),
    );
    return () => {
      live = false;
      stop?.();
    };
  }, [loaded]);

  const actions: HostActions = {
    open: (id, kind, forceNew) => tabs.open(id, kind, forceNew),
    openInNewWindow: (id) =>
      void tabs.newWindow({ connectionId: id, kind: "terminal", tabId: null }).catch((error) =>
        showNotice(translate("Apri in nuova finestra"), commandErrorText(error)),
      ),
    mergeWindows: () => tabs.mergeOthers(),
    windowCount: tabs.windowCount,
    edit: (id) => setEditing(id),
    add: (folder) => {
      const host = newConnection({ folder, name: translate("Nuova connessione"), port: defaultPort(settings) });
      appendHost(host);
      setEditing(host.id);
    },
    duplicate: async (host) => {
      if (host.requireBiometrics) {
        const refusal = await confirmUser(translate("Duplicare %@", host.name));
        if (refusal !== null) {
          showNotice(translate("Duplica"), refusal);
          return;
        }
      }
      const copy = duplicateConnection(host);
      try {
        await secretCopy(host.id, copy.id);
      } catch (error) {
        showNotice(translate("Duplica"), commandErrorText(error));
        return;
      }
      appendHost(copy);
    },
    remove: (host) => setRemoving(host),
    quickConnect: (target) => {
      const spec = {
        host: target.host,
        port: target.port ?? defaultPort(settings),
        username: target.user ?? "",
      };
      const host = temporary.obtain(spec, makeTemporaryHost);
      if (users.canConnect(host)) tabs.open(host.id, "terminal");
      else setEditing(host.id);
    },
    exportHost: async (host) => {
      const path = await saveDialog({ defaultPath: exportFileName(host), filters: [archiveFileFilter()] }).catch(() => null);
      if (!path) return;
      try {
        await callCommand("write_archive_file", { path, archive: exportArchive(host) });
      } catch (error) {
        showNotice(translate("Esporta host…"), commandErrorText(error));
      }
    },
    importHosts: async () => {
      const chosen = await openDialog({ multiple: true, filters: [archiveFileFilter(["ortivane", "json"])] }).catch(
        () => null,
      );
      if (chosen && chosen.length > 0) await importArchives(chosen);
    },
  };

  const confirmRemove = async (host: Connection) => {
    setRemoving(null);
    // The host goes only once its secrets are gone, so none is left behind under an id no host has.
    try {
      await secretDeleteAll(host.id);
    } catch (error) {
      showNotice(translate("Eliminare “%@”?", host.name), commandErrorText(error));
      return;
    }
    stopHostRules(host);
    store.update((a) => removeConnection(a, host.id));
  };

  // Keeps tabs, the editor and the temporary hosts in step with the host list.
  const idsKey = archive ? archive.connections.map((c) => c.id).join("\n") : null;
  useEffect(() => {
    if (!archive) return;
    const saved = new Set(archive.connections.map((c) => c.id));
    const known = (id: string) => saved.has(id) || temporary.hosts.some((t) => t.id === id);
    for (const tab of tabs.tabs) if (!known(tab.connectionId)) tabs.close(tab);
    if (editing !== null && !known(editing)) setEditing(null);
    for (const host of temporary.hosts) if (saved.has(host.id)) temporary.remove(host.id);
  }, [idsKey, temporary.hosts.length]);

  const temporaryOnly = useMemo(() => {
    const saved = new Set(archive?.connections.map((c) => c.id) ?? []);
    return temporary.hosts.filter((t) => !saved.has(t.id));
  }, [archive?.connections, temporary.hosts]);
  const connections = useMemo(
    () => [...(archive?.connections ?? []), ...temporaryOnly],
    [archive?.connections, temporaryOnly],
  );

  const editedSaved = editing !== null ? archive?.connections.find((c) => c.id === editing) : undefined;
  const editedTemporary = editing !== null && !editedSaved ? temporary.hosts.find((t) => t.id === editing) : undefined;
  const edited = editedSaved ?? editedTemporary;

  return {
    ready: archive !== null,
    connections,
    flush: store.flush,
    isTemporary: (id) => temporaryOnly.some((t) => t.id === id),
    addToHosts: (id) => {
      const host = temporary.hosts.find((t) => t.id === id);
      if (!host) return;
      appendHost({ ...host, username: host.username || sessionUsers[id.toUpperCase()] || "" });
    },
    home: archive ? (
      <HostsHome
        archive={archive}
        update={store.update}
        actions={actions}
        store={store}
        quickConnect={input.quickConnect}
        sections={sections}
        openSettings={input.openSettings}
        openUpdates={input.openUpdates}
        inFront={tabs.selected === null}
      />
    ) : null,
    overlays: (
      <>
        {edited ? (
          <ConnectionEditor
            key={edited.id}
            connection={edited}
            hosts={archive?.connections ?? []}
            onChange={(next) => {
              if (editedTemporary) temporary.replace(next);
              else store.update((a) => ({ ...a, connections: a.connections.map((c) => (c.id === next.id ? next : c)) }));
            }}
            onClose={() => setEditing(null)}
          />
        ) : null}
        {removing ? (
          <ConfirmDialog
            title={translate("Eliminare “%@”?", removing.name)}
            message={editionText(
              "Anche la password e la chiave salvate in Gestione credenziali vengono eliminate.",
              "Anche la password e la chiave salvate nel file dei segreti vengono eliminate.",
            )}
            confirm={translate("Elimina")}
            onCancel={() => setRemoving(null)}
            onConfirm={() => void confirmRemove(removing)}
          />
        ) : null}
      </>
    ),
  };
}
