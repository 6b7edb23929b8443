// The host store's records as the page holds them, and the pure operations the host views apply to a window's
// archive. None of them edits its input: each answers a new archive (or null for a refused operation).
import { withNewRuleIds } from "../forward/model";
import type { TabKind } from "../app/tabs";
import type { CommandError, Connection } from "../lib/types";

export interface DeletedMark {
  key: string;
  at: string;
}

export interface Archive {
  version: number;
  archiveID?: string;
  connections: Connection[];
  folders: string[];
  folderDates: Record<string, string>;
  deleted: DeletedMark[];
  [extra: string]: unknown;
}

export interface StoreInfo {
  root: string | null;
  isInternal: boolean;
  archive: Archive;
  error: CommandError | null;
}

// The store's errors that say the hosts folder cannot be used now. The first comes with no folder at all; the
// others with the hosts last read, which stay: the folder's state says nothing about them.
const noFolderKey = "La cartella degli host non è raggiungibile: sceglila di nuovo in Archivio.";
const keptHostsKeys: readonly string[] = [
  "La cartella degli host non è raggiungibile (%@): Ortivane tiene gli host letti l'ultima volta e la rilegge appena torna.",
  "La cartella degli host non è raggiungibile: al suo posto c'è un'altra cartella, senza host. Ortivane tiene gli host letti l'ultima volta e li rilegge appena tornano; se la cartella giusta è questa, sceglila di nuovo in Archivio.",
];

// Whether the hosts of a state are only those last read from a folder that cannot be used now.
export function keepsLastHosts(info: StoreInfo | null): boolean {
  const key = info?.error?.key;
  return key !== undefined && keptHostsKeys.includes(key);
}

// Whether a state says the hosts folder cannot be used now, with the hosts last read or without a folder at all.
export function folderUnreachable(info: StoreInfo | null): boolean {
  return info?.error?.key === noFolderKey || keepsLastHosts(info);
}

export function emptyArchive(): Archive {
  return { version: 2, connections: [], folders: [], folderDates: {}, deleted: [] };
}

// Folder paths: components joined by "/", each trimmed, empty ones dropped; the empty text is the root.
export const folderPath = {
  components(path: string | null | undefined): string[] {
    return (path ?? "")
      .split("/")
      .map((piece) => piece.trim())
      .filter((piece) => piece !== "");
  },
  normalize(path: string | null | undefined): string {
    return folderPath.components(path).join("/");
  },
  parent(path: string): string {
    return folderPath.components(path).slice(0, -1).join("/");
  },
  name(path: string): string {
    const parts = folderPath.components(path);
    return parts.length > 0 ? parts[parts.length - 1] : "";
  },
  join(a: string, b: string): string {
    return folderPath.normalize(`${a}/${b}`);
  },
  isInside(path: string, folder: string): boolean {
    const p = folderPath.normalize(path);
    const q = folderPath.normalize(folder);
    return p === q || p.startsWith(`${q}/`);
  },
  rebase(path: string, from: string, to: string): string | null {
    if (!folderPath.isInside(path, from)) return null;
    const p = folderPath.normalize(path);
    const f = folderPath.normalize(from);
    return folderPath.normalize(`${to}/${p.slice(f.length)}`);
  },
};

// A folder path read from an archive file: no "." or ".." and no "\" or ":" in a component, so one odd
// archive cannot name a place outside the hosts folder or one that a shared Windows computer refuses.
export function cleanImportedFolder(path: unknown): string {
  if (typeof path !== "string") return "";
  return folderPath
    .components(path.replace(/[\\:]/g, "/"))
    .filter((piece) => piece !== "." && piece !== "..")
    .join("/");
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

// The views' own order of names: digit runs by value, case and accents ignored.
export function compareNames(a: string, b: string): number {
  return collator.compare(a, b);
}

export function randomId(): string {
  return crypto.randomUUID().toUpperCase();
}

export function newConnection(fields: Partial<Connection> = {}): Connection {
  return {
    id: randomId(),
    name: "",
    host: "",
    port: 22,
    username: "",
    auth: "password",
    keyPath: "",
    folder: "",
    notes: "",
    requireBiometrics: false,
    ...fields,
  };
}

export function allFolders(archive: Archive): string[] {
  const seen = new Set<string>();
  const texts = new Set<string>([...archive.folders, ...archive.connections.map((host) => host.folder ?? "")]);
  for (const text of texts) {
    const parts = folderPath.components(text);
    for (let i = 1; i <= parts.length; i++) seen.add(parts.slice(0, i).join("/"));
  }
  return [...seen].sort(compareNames);
}

export function addFolder(archive: Archive, parent: string, name: string): Archive | null {
  const path = folderPath.join(parent, name);
  if (path === "" || allFolders(archive).includes(path)) return null;
  return { ...archive, folders: [...archive.folders, path] };
}

export function moveFolder(archive: Archive, shown: string, from: string, to: string): { archive: Archive; path: string } {
  const connections = archive.connections.map((host) => {
    const moved = folderPath.rebase(host.folder ?? "", from, to);
    return moved === null ? host : { ...host, folder: moved };
  });
  const folders: string[] = [];
  for (const path of archive.folders) {
    const moved = folderPath.rebase(path, from, to);
    const kept = moved === null ? path : moved;
    // A folder moved onto one that is already listed is listed once.
    if (kept !== "" && !folders.includes(kept)) folders.push(kept);
  }
  return { archive: { ...archive, connections, folders }, path: folderPath.rebase(shown, from, to) ?? shown };
}

export function renameFolder(
  archive: Archive,
  shown: string,
  path: string,
  newName: string,
): { archive: Archive; path: string } | null {
  const target = folderPath.normalize(newName);
  if (target === "") return null;
  const whole = target.includes("/") ? target : folderPath.join(folderPath.parent(path), target);
  if (folderPath.isInside(whole, path)) return null;
  return moveFolder(archive, shown, path, whole);
}

export function removeFolder(archive: Archive, shown: string, path: string): { archive: Archive; path: string } {
  const moved = moveFolder(archive, shown, path, folderPath.parent(path));
  const gone = folderPath.normalize(path);
  return {
    archive: { ...moved.archive, folders: moved.archive.folders.filter((p) => folderPath.normalize(p) !== gone) },
    path: moved.path,
  };
}

export function moveHosts(archive: Archive, ids: readonly string[], folder: string): Archive {
  const wanted = new Set(ids);
  return {
    ...archive,
    connections: archive.connections.map((host) => (wanted.has(host.id) ? { ...host, folder } : host)),
  };
}

export function removeConnection(archive: Archive, id: string): Archive {
  return { ...archive, connections: archive.connections.filter((host) => host.id !== id) };
}

export function duplicateConnection(host: Connection): Connection {
  return withNewRuleIds({ ...host, id: randomId(), name: `${host.name} copia` });
}

// The lower-cased texts a search looks in (name, address, tags), kept per host record: records are replaced,
// never changed in place, so an edit or a newly adopted archive renews only the records it replaced.
const searchTexts = new WeakMap<Connection, string[]>();

function hostSearchTexts(host: Connection): string[] {
  let texts = searchTexts.get(host);
  if (texts === undefined) {
    const fields: unknown[] = [host.name, host.host, ...(Array.isArray(host.tags) ? host.tags : [])];
    texts = fields.filter((value): value is string => typeof value === "string").map((value) => value.toLocaleLowerCase());
    searchTexts.set(host, texts);
  }
  return texts;
}

// Prepares the search texts of the hosts from `start` on, a slice at a time between other work, so that the first
// key press finds them ready. Answers a function that stops it.
export function prepareSearch(connections: readonly Connection[], slice = 1000): () => void {
  let next = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const step = () => {
    const end = Math.min(next + slice, connections.length);
    for (; next < end; next++) hostSearchTexts(connections[next]);
    if (next < connections.length) timer = setTimeout(step, 0);
    else {
      timer = undefined;
      searchIndex(connections);
    }
  };
  timer = setTimeout(step, 0);
  return () => clearTimeout(timer);
}

// The search texts of a whole host list in one text, each host's fields ended by a separator that no typed
// text holds: one scan of it finds the hosts whose fields hold the needle. Kept per list; an edit makes a new
// list and the texts of its unchanged hosts are kept per record.
const SEPARATOR = "\u0000";
interface SearchIndex {
  text: string;
  // starts[i] is where the texts of host i begin; one more entry for the end.
  starts: Int32Array;
}
const searchIndexes = new WeakMap<readonly Connection[], SearchIndex>();

function searchIndex(connections: readonly Connection[]): SearchIndex {
  let index = searchIndexes.get(connections);
  if (index === undefined) {
    const parts: string[] = [];
    const starts = new Int32Array(connections.length + 1);
    let length = 0;
    connections.forEach((host, i) => {
      starts[i] = length;
      for (const value of hostSearchTexts(host)) {
        parts.push(value, SEPARATOR);
        length += value.length + 1;
      }
    });
    starts[connections.length] = length;
    index = { text: parts.join(""), starts };
    searchIndexes.set(connections, index);
  }
  return index;
}

// The host whose texts hold the position: the last start at or before it.
function hostAt(starts: Int32Array, position: number): number {
  let low = 0;
  let high = starts.length - 2;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (starts[middle] <= position) low = middle;
    else high = middle - 1;
  }
  return low;
}

export function searchConnections(
  archive: Archive,
  text: string,
  userOf: (host: Connection) => string,
): Connection[] {
  const needle = text.toLocaleLowerCase();
  const connections = archive.connections;
  const found = new Uint8Array(connections.length);
  if (needle.includes(SEPARATOR)) {
    connections.forEach((host, i) => {
      if (hostSearchTexts(host).some((value) => value.includes(needle))) found[i] = 1;
    });
  } else if (needle === "") {
    found.fill(1);
  } else {
    // A found needle lies within one field of one host; the scan goes on at the next host.
    const { text: all, starts } = searchIndex(connections);
    for (let at = all.indexOf(needle); at !== -1; ) {
      const i = hostAt(starts, at);
      found[i] = 1;
      at = all.indexOf(needle, starts[i + 1]);
    }
  }
  // Hosts share few user names: each is lower-cased and looked in once per search.
  const users = new Map<string, boolean>();
  const userHolds = (host: Connection) => {
    const name = userOf(host);
    let holds = users.get(name);
    if (holds === undefined) {
      holds = name.toLocaleLowerCase().includes(needle);
      users.set(name, holds);
    }
    return holds;
  };
  return connections.filter((host, i) => found[i] === 1 || userHolds(host));
}

export function connectionDetail(host: Pick<Connection, "host" | "port">, fallback: string, user: string): string {
  const pieces = ["ssh"];
  if (user !== "") pieces.push(user);
  if (!host.host) pieces.push(fallback);
  else pieces.push(host.port === 22 ? host.host : `${host.host}:${host.port}`);
  return pieces.join(", ");
}

export interface QuickTarget {
  user?: string;
  host: string;
  port?: number;
}

// What the home's views may do with hosts: the hosts area carries it out (tabs, dialogs, the store).
export interface HostActions {
  open(id: string, kind: TabKind, forceNew?: boolean): void;
  openInNewWindow(id: string): void;
  mergeWindows(): void;
  windowCount: number;
  edit(id: string): void;
  add(folder: string): void;
  duplicate(host: Connection): void;
  remove(host: Connection): void;
  quickConnect(target: QuickTarget): void;
  exportHost(host: Connection): void;
  importHosts(): void;
}

// An optional sign and digits only.
function readInteger(text: string): number | undefined {
  return /^[+-]?\d+$/.test(text) ? Number.parseInt(text, 10) : undefined;
}

// Reads "ssh -p 2222 user@host", "user@host:port" and the like. Only -p is known to take a value.
export function parseQuickConnect(text: string): QuickTarget | null {
  const pieces = text.split(" ").filter((piece) => piece !== "");
  if (pieces[0] === "ssh") pieces.shift();
  let target: string | undefined;
  let port: number | undefined;
  for (let i = 0; i < pieces.length; i++) {
    const piece = pieces[i];
    if (piece === "-p" && i + 1 < pieces.length) {
      port = readInteger(pieces[i + 1]);
      i++;
    } else if (!piece.startsWith("-") && target === undefined) {
      target = piece;
    }
  }
  if (target === undefined) return null;
  let user = "";
  let host = target;
  const at = target.lastIndexOf("@");
  if (at >= 0) {
    user = target.slice(0, at);
    host = target.slice(at + 1);
  }
  const colon = host.lastIndexOf(":");
  if (colon >= 0 && !host.includes("::")) {
    const suffix = readInteger(host.slice(colon + 1));
    if (suffix !== undefined) {
      port = suffix;
      host = host.slice(0, colon);
    }
  }
  if (host === "" || host.includes(" ")) return null;
  const result: QuickTarget = { host };
  if (user !== "") result.user = user;
  if (port !== undefined) result.port = port;
  return result;
}

export function exportArchive(host: Connection): Archive {
  const { modified: _modified, ...rest } = host;
  return {
    version: 2,
    connections: [{ ...rest, folder: folderPath.normalize(host.folder) } as Connection],
    folders: [],
    folderDates: {},
    deleted: [],
  };
}

export function exportFileName(host: Pick<Connection, "name">): string {
  const base = (host.name ?? "").replace(/[/:\\*?"<>|]/g, "-").trim();
  return `${base === "" ? "Host" : base}.ortivane`;
}

export interface MergeResult {
  archive: Archive;
  added: number;
  skipped: number;
}

// Imported hosts are appended by id (one already present is skipped); their folder paths are cleaned.
export function mergeArchives(archive: Archive, imported: readonly Archive[]): MergeResult {
  const ids = new Set(archive.connections.map((host) => host.id));
  const connections = [...archive.connections];
  const folders = [...archive.folders];
  let added = 0;
  let skipped = 0;
  for (const other of imported) {
    for (const host of other.connections ?? []) {
      if (ids.has(host.id)) {
        skipped++;
        continue;
      }
      ids.add(host.id);
      connections.push({ ...host, folder: cleanImportedFolder(host.folder) });
      added++;
    }
    for (const path of other.folders ?? []) {
      const clean = cleanImportedFolder(path);
      if (clean !== "" && !folders.includes(clean)) folders.push(clean);
    }
  }
  return { archive: { ...archive, connections, folders }, added, skipped };
}

// The hosts of `incoming` that neither `known` nor `local` holds: what the folder gained elsewhere.
// Two JSON values with the same content (object keys in any order).
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  const keys = Object.keys(x);
  if (keys.length !== Object.keys(y).length) return false;
  for (const key of keys) if (!Object.prototype.hasOwnProperty.call(y, key) || !sameJson(x[key], y[key])) return false;
  return true;
}

// The archive received, built from the records of the one held wherever they have the same content: every
// answer and change carries the whole store, and the views keep what they derived from a record for as long as
// the record is the same object. Answers the held archive itself when nothing differs.
export function withUnchangedRecords(held: Archive | null, received: Archive): Archive {
  if (held === null || held === received) return received;
  const before = new Map<string, Connection>();
  held.connections.forEach((host, i) => {
    const same = received.connections[i];
    if (same === undefined || same.id !== host.id) before.set(host.id, host);
  });
  let reused = 0;
  const connections = received.connections.map((host, i) => {
    const old = held.connections[i]?.id === host.id ? held.connections[i] : before.get(host.id);
    if (old !== undefined && sameJson(old, host)) {
      if (old === held.connections[i]) reused++;
      return old;
    }
    return host;
  });
  const sameHosts = reused === held.connections.length && connections.length === held.connections.length;
  const { connections: _a, ...restReceived } = received;
  const { connections: _b, ...restHeld } = held;
  if (sameJson(restHeld, restReceived)) {
    if (sameHosts) return held;
    return { ...held, connections };
  }
  return { ...received, connections: sameHosts ? held.connections : connections };
}

export function gainedHosts(local: Archive, known: ReadonlySet<string>, incoming: Archive): Connection[] {
  const unknown = incoming.connections.filter((host) => !known.has(host.id));
  if (unknown.length === 0) return unknown;
  const present = new Set(local.connections.map((host) => host.id));
  return unknown.filter((host) => !present.has(host.id));
}
