// Hosts reached by quick connect and not saved: kept in the web view's storage, shared by every window, and
// emptied when the main window's page starts (a new run of the program or a reload of that window).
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

if (insideApp && windowLabel() === "main") resetTemporaryHosts();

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
