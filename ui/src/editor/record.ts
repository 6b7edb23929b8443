// How the connection editor writes its fields into a host record: one key set or removed per edit, on the
// latest record, with the other keys left as they are.
import type { Connection } from "../lib/types";

export interface EnvVar {
  name: string;
  value: string;
}

export interface ProxySetting {
  kind: "socks5" | "http";
  host: string;
  port: number;
}

// The record with one key set, or removed when the value is undefined.
export function withKey(record: Connection, key: string, value: unknown): Connection {
  const next: Connection = { ...record };
  if (value === undefined) delete next[key];
  else next[key] = value;
  return next;
}

// An address as the editor writes it: without the blanks typed before or after it, since a connection uses the
// host exactly as stored ("127.0.0.1 " would be looked up as a name).
export function readAddress(text: string): string {
  return text.trim();
}

// What an address field shows: the text as typed while it still gives the kept address, else the kept address
// (changed elsewhere).
export function shownAddress(typed: string | null, kept: string): string {
  return typed !== null && readAddress(typed) === kept ? typed : kept;
}

export function readTags(text: string): string[] | undefined {
  const tags = text
    .split(",")
    .map((tag) => tag.trim())
    .filter((tag) => tag !== "");
  return tags.length > 0 ? tags : undefined;
}

export function tagsText(record: Connection): string {
  return Array.isArray(record.tags) ? (record.tags as unknown[]).filter((t) => typeof t === "string").join(", ") : "";
}

export function environmentOf(record: Connection): EnvVar[] {
  return Array.isArray(record.environment) ? (record.environment as EnvVar[]) : [];
}

export function withEnvironment(record: Connection, list: EnvVar[]): Connection {
  return withKey(record, "environment", list.length > 0 ? list : undefined);
}

export function proxyOf(record: Connection): ProxySetting | null {
  const proxy = record.proxy as ProxySetting | undefined;
  return proxy && typeof proxy === "object" ? proxy : null;
}

// Choosing a proxy kind keeps an existing proxy's address; a new one starts at the kind's usual port.
export function withProxyKind(record: Connection, kind: "" | "socks5" | "http"): Connection {
  if (kind === "") return withKey(record, "proxy", undefined);
  const current = proxyOf(record);
  const proxy = current ? { ...current, kind } : { kind, host: "", port: kind === "socks5" ? 1080 : 8080 };
  return withKey(record, "proxy", proxy);
}
