// Hosts reached by quick connect and not saved: kept in the web view's storage, shared by every window, and
// emptied when a new run of the program starts (the first page of its main window). A reload of a window keeps
// them, and with them the quick-connect tabs of every window and their sessions.
import { useCallback, useEffect, useState } from "preact/hooks";
import { insideApp } from "../lib/bridge";
import { windowLabel } from "../lib/window";
import type { Connection } from "../lib/types";
import { newConnection } from "./model";

export const TEMPORARY_HOSTS_KEY = "ortivane.temporaryHosts.v1";
export const TEMPORARY_HOSTS_EVENT = "ortivane-temporary-hosts";

export function readTemporaryHosts(): Connection[] {
  try {
    const value: unknown = JSON.parse(localStorage.getItem(TEMPORARY_HOSTS_KEY) ?? "[]");
    return Array.isArray(value) ? (value as Connection[]) : [];
  } catch {
    return [];
  }
}

function writeTemporaryHosts(hosts: Connection[]): void {
  try {
    localStorage.setItem(TEMPORARY_HOSTS_KEY, JSON.stringify(hosts));
  } catch {
    // Storage refused: the list stays as this window shows it.
  }
}

export function resetTemporaryHosts(): void {
  writeTemporaryHosts([]);
  window.dispatchEvent(new Event(TEMPORARY_HOSTS_EVENT));
}

// The main window's session storage lasts as long as the window, that is as long as the run (a main window never
// comes back once closed): the run's first page marks it, and a reload finds the mark.
export const RUN_STARTED_KEY = "ortivane.temporaryHosts.run";

export function firstPageOfRun(session: Pick<Storage, "getItem" | "setItem">): boolean {
  try {
    if (session.getItem(RUN_STARTED_KEY) !== null) return false;
    session.setItem(RUN_STARTED_KEY, "1");
  } catch {
    // No storage to tell a reload by: the list is emptied, as at a new run.
  }
  return true;
}

if (insideApp && windowLabel() === "main" && firstPageOfRun(sessionStorage)) resetTemporaryHosts();

export interface QuickSpec {
  host: string;
  port: number;
  username: string;
}

export interface TemporaryHosts {
  hosts: Connection[];
  obtain: (spec: QuickSpec, make: (spec: QuickSpec) => Connection) => Connection;
  replace: (host: Connection) => void;
  remove: (id: string) => void;
}

export function makeTemporaryHost(spec: QuickSpec): Connection {
  return newConnection({ name: spec.host, host: spec.host, port: spec.port, username: spec.username });
}

export function useTemporaryHosts(): TemporaryHosts {
  const [hosts, setHosts] = useState<Connection[]>(readTemporaryHosts);

  useEffect(() => {
    const reread = () => setHosts(readTemporaryHosts());
    const onStorage = (event: StorageEvent) => {
      if (event.key === TEMPORARY_HOSTS_KEY || event.key === null) reread();
    };
    window.addEventListener(TEMPORARY_HOSTS_EVENT, reread);
    window.addEventListener("storage", onStorage);
    reread();
    return () => {
      window.removeEventListener(TEMPORARY_HOSTS_EVENT, reread);
      window.removeEventListener("storage", onStorage);
    };
  }, []);

  const change = useCallback((edit: (list: Connection[]) => Connection[]) => {
    const next = edit(readTemporaryHosts());
    writeTemporaryHosts(next);
    setHosts(next);
  }, []);

  const obtain = useCallback(
    (spec: QuickSpec, make: (spec: QuickSpec) => Connection): Connection => {
      const stored = readTemporaryHosts();
      const found = stored.find(
        (host) => host.host === spec.host && host.port === spec.port && host.username === spec.username,
      );
      if (found) {
        setHosts(stored);
        return found;
      }
      const made = make(spec);
      change((list) => [...list, made]);
      return made;
    },
    [change],
  );
  const replace = useCallback(
    (host: Connection) => change((list) => list.map((item) => (item.id === host.id ? host : item))),
    [change],
  );
  const remove = useCallback((id: string) => change((list) => list.filter((item) => item.id !== id)), [change]);

  return { hosts, obtain, replace, remove };
}
