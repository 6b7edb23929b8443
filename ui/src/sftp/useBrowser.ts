// The two panes of a connected SFTP tab: their listings, selections and errors, and every action on them.
// Remote actions run one way: busy, the command, the panes listed again, then the failure shown.
import { useEffect, useRef, useState } from "preact/hooks";
import { useLatest } from "../kit/Modal";
import { callCommand } from "../lib/bridge";
import { open as openDialog } from "../lib/dialog";
import { childPath } from "../lib/paths";
import { commandErrorText, translate, translatePlain } from "../lib/translate";
import {
  deleteItems,
  downloadItems,
  failureText,
  selectedEntries,
  uploadPaths,
  type DirEntry,
  type DirListing,
} from "./model";

export type Side = "local" | "remote";

export interface PaneState {
  listing: DirListing | null;
  selection: ReadonlySet<string>;
  error: string | null;
}

export interface Browser {
  local: PaneState;
  remote: PaneState;
  busy: boolean;
  list(side: Side, path: string): Promise<void>;
  reload(side: Side): void;
  up(side: Side): void;
  enter(side: Side, entry: DirEntry): void;
  select(side: Side, change: (selection: ReadonlySet<string>) => Set<string>): void;
  chooseLocalFolder(): void;
  makeFolder(side: Side, typed: string): void;
  rename(entry: DirEntry, newName: string): void;
  remove(entries: readonly DirEntry[]): void;
  upload(paths: readonly string[]): void;
  uploadSelected(entries?: readonly DirEntry[]): void;
  downloadSelected(entries?: readonly DirEntry[]): void;
}

const emptyPane: PaneState = { listing: null, selection: new Set(), error: null };

export function errorLine(error: unknown): string {
  return failureText(error, translate, translatePlain, commandErrorText);
}

export function useBrowser(id: string, home: string): Browser {
  const [local, setLocal] = useState<PaneState>(emptyPane);
  const [remote, setRemote] = useState<PaneState>(emptyPane);
  const [busy, setBusy] = useState(false);
  const live = useRef(true);
  const panes = useLatest({ local, remote });

  // Only the latest listing asked for a pane is shown: an earlier one that answers late is dropped.
  const asked = useRef({ local: 0, remote: 0 });
  const running = useRef(0);
  const setRunning = (change: number) => {
    running.current += change;
    if (live.current) setBusy(running.current > 0);
  };

  const listLocal = async (path: string) => {
    const turn = ++asked.current.local;
    const current = () => live.current && turn === asked.current.local;
    try {
      const listing = await callCommand<DirListing>("local_list", { path });
      if (current()) setLocal({ listing, selection: new Set(), error: null });
    } catch (error) {
      if (current()) setLocal((pane) => ({ ...pane, error: errorLine(error) }));
    }
  };

  const listRemote = async (path: string) => {
    const turn = ++asked.current.remote;
    const current = () => live.current && turn === asked.current.remote;
    setRunning(1);
    try {
      const listing = await callCommand<DirListing>("sftp_list", { id, path });
      if (current()) setRemote({ listing, selection: new Set(), error: null });
    } catch (error) {
      if (current()) setRemote((pane) => ({ ...pane, error: errorLine(error) }));
    }
    setRunning(-1);
  };

  const list = (side: Side, path: string) => (side === "local" ? listLocal(path) : listRemote(path));
  const folder = (side: Side) => panes.current[side].listing?.path ?? null;

  const remoteAction = async (run: () => Promise<unknown>, relistLocal = false) => {
    setRemote((pane) => ({ ...pane, error: null }));
    setRunning(1);
    let failure: string | null = null;
    try {
      await run();
    } catch (error) {
      failure = errorLine(error);
    }
    setRunning(-1);
    if (!live.current) return;
    // Both panes are listed at once: after a download the local one, which shows the new files, need not wait
    // for the server's listing.
    const lists: Promise<void>[] = [];
    const remoteFolder = folder("remote");
    if (remoteFolder !== null) lists.push(listRemote(remoteFolder));
    const localFolder = folder("local");
    if (relistLocal && localFolder !== null) lists.push(listLocal(localFolder));
    await Promise.all(lists);
    if (failure !== null && live.current) setRemote((pane) => ({ ...pane, error: failure }));
  };

  useEffect(() => {
    live.current = true;
    void callCommand<string>("local_home").then(
      (path) => {
        if (live.current) void listLocal(path);
      },
      (error) => live.current && setLocal((pane) => ({ ...pane, error: errorLine(error) })),
    );
    void listRemote(home);
    return () => {
      live.current = false;
    };
  }, [id, home]);

  const uploadInto = (paths: readonly string[]) => {
    const into = folder("remote");
    if (into === null || paths.length === 0) return;
    void remoteAction(() => callCommand("sftp_upload", { id, paths, into }));
  };

  const entriesOr = (side: Side, given?: readonly DirEntry[]) =>
    given ?? selectedEntries(panes.current[side].listing, panes.current[side].selection);

  return {
    local,
    remote,
    busy,
    list,
    reload: (side) => {
      const path = folder(side);
      if (path !== null) void list(side, path);
    },
    up: (side) => {
      const path = folder(side);
      if (path === null) return;
      if (side === "local") {
        void callCommand<string | null>("local_parent", { path }).then(
          (parent) => {
            if (typeof parent === "string" && live.current) void listLocal(parent);
          },
          () => undefined,
        );
      } else {
        void callCommand<string>("remote_parent", { path }).then(
          (parent) => {
            if (live.current) void listRemote(parent);
          },
          () => undefined,
        );
      }
    },
    enter: (side, entry) => {
      const path = folder(side);
      if (!entry.isDir || path === null) return;
      void list(side, childPath(path, entry.name));
    },
    select: (side, change) => (side === "local" ? setLocal : setRemote)((pane) => ({ ...pane, selection: change(pane.selection) })),
    chooseLocalFolder: () => {
      void openDialog({ directory: true, multiple: false, defaultPath: folder("local") ?? undefined }).then(
        (chosen) => {
          if (typeof chosen === "string" && live.current) void listLocal(chosen);
        },
        () => undefined,
      );
    },
    makeFolder: (side, typed) => {
      const name = typed.trim();
      const path = folder(side);
      if (name === "" || path === null) return;
      if (side === "remote") {
        void remoteAction(() => callCommand("sftp_mkdir", { id, path: childPath(path, name) }));
        return;
      }
      void (async () => {
        let failure: string | null = null;
        try {
          await callCommand("local_mkdir", { path: childPath(path, name) });
        } catch (error) {
          failure = errorLine(error);
        }
        if (!live.current) return;
        await listLocal(path);
        if (failure !== null && live.current) setLocal((pane) => ({ ...pane, error: failure }));
      })();
    },
    rename: (entry, newName) => {
      const path = folder("remote");
      if (path === null) return;
      void remoteAction(() =>
        callCommand("sftp_rename", { id, from: childPath(path, entry.name), to: childPath(path, newName) }),
      );
    },
    remove: (entries) => {
      const path = folder("remote");
      if (path === null || entries.length === 0) return;
      void remoteAction(() => callCommand("sftp_delete", { id, items: deleteItems(path, entries) }));
    },
    upload: uploadInto,
    uploadSelected: (given) => {
      const from = folder("local");
      if (from !== null) uploadInto(uploadPaths(from, entriesOr("local", given)));
    },
    downloadSelected: (given) => {
      const from = folder("remote");
      const into = folder("local");
      const entries = entriesOr("remote", given);
      if (from === null || into === null || entries.length === 0) return;
      void remoteAction(() => callCommand("sftp_download", { id, items: downloadItems(from, entries), into }), true);
    },
  };
}
