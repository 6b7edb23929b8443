// The pure host and folder operations, by tables of cases.
import { describe, expect, it } from "vitest";
import { withKey, withProxyKind } from "../../src/editor/record";
import { newRule, removeRule, rulesOf, saveRule, withRules, type ForwardRule } from "../../src/forward/model";
import {
  addFolder,
  allFolders,
  duplicateConnection,
  gainedHosts,
  moveFolder,
  moveHosts,
  removeConnection,
  withUnchangedRecords,
  cleanImportedFolder,
  connectionDetail,
  emptyArchive,
  exportArchive,
  exportFileName,
  folderPath,
  mergeArchives,
  newConnection,
  parseQuickConnect,
  removeFolder,
  renameFolder,
  prepareSearch,
  searchConnections,
  type Archive,
} from "../../src/hosts/model";
import type { Connection } from "../../src/lib/types";

function host(id: string, folder = "", extra: Partial<Connection> = {}): Connection {
  return newConnection({ id, name: id, folder, ...extra });
}

function archiveOf(hosts: Connection[], folders: string[] = []): Archive {
  return { ...emptyArchive(), connections: hosts, folders };
}

const foldersOf = (archive: Archive) => Object.fromEntries(archive.connections.map((h) => [h.id, h.folder]));

describe("parseQuickConnect", () => {
  it.each([
    ["ssh -p 2222 root@web", { user: "root", host: "web", port: 2222 }],
    ["root@web:2200", { user: "root", host: "web", port: 2200 }],
    ["web:abc", { host: "web:abc" }],
    ["fe80::1", { host: "fe80::1" }],
    ["a@b@c", { user: "a@b", host: "c" }],
    ["-p x web", { host: "web" }],
    ["-i key user@web", { host: "key" }],
    ["  web  ", { host: "web" }],
    ["@web", { host: "web" }],
    ["ssh", null],
    ["-p 22", null],
    ["", null],
    ["root@", null],
    ["web\tx", { host: "web\tx" }],
  ])("%j", (text, expected) => {
    expect(parseQuickConnect(text)).toEqual(expected);
  });
});

describe("folderPath", () => {
  it.each([
    ["normalize", [" a / /b/ "], "a/b"],
    ["parent", ["a/b/c"], "a/b"],
    ["parent", ["a"], ""],
    ["name", ["a/b"], "b"],
    ["name", [""], ""],
    ["join", ["", "x"], "x"],
    ["join", ["a", "b/c"], "a/b/c"],
    ["isInside", ["a/b", "a"], true],
    ["isInside", ["ab", "a"], false],
    ["isInside", ["a", "a"], true],
    ["rebase", ["a/b", "a", "x"], "x/b"],
    ["rebase", ["a/b", "a", ""], "b"],
    ["rebase", ["c", "a", "x"], null],
  ] as const)("%s(%j)", (op, args, expected) => {
    expect((folderPath[op] as (...a: unknown[]) => unknown)(...args)).toEqual(expected);
  });

  it.each([
    ["../../etc", "etc"],
    ["a/./b", "a/b"],
    ["C:\\Users\\x", "C/Users/x"],
    ["a//b/", "a/b"],
    [null, ""],
  ])("imported folder %j is cleaned to %j", (path, clean) => {
    expect(cleanImportedFolder(path)).toBe(clean);
  });
});

describe("folder operations", () => {
  it("lists every folder and its ancestors once, in natural order", () => {
    const archive = archiveOf([host("h1", "b/c"), host("h2", "a10"), host("h3", "a9")], ["b", "z/y"]);
    expect(allFolders(archive)).toEqual(["a9", "a10", "b", "b/c", "z", "z/y"]);
  });

  it.each([
    ["", "x", ["a", "x"]],
    ["a", "x/y", ["a", "a/x/y"]],
    ["", "a", null],
    ["", "  ", null],
    ["a", "", null],
  ])("addFolder under %j named %j", (parent, name, folders) => {
    const result = addFolder(archiveOf([], ["a"]), parent, name);
    expect(result?.folders ?? null).toEqual(folders);
  });

  it("removing a/b moves its hosts to a and a/b/c to a/c; a top-level folder moves to the root", () => {
    const archive = archiveOf([host("h1", "a/b"), host("h2", "a/b/c"), host("h3", "z")], ["a/b", "a/b/c", "a"]);
    const removed = removeFolder(archive, "a/b/c", "a/b");
    expect(foldersOf(removed.archive)).toEqual({ h1: "a", h2: "a/c", h3: "z" });
    expect(removed.archive.folders).toEqual(["a", "a/c"]);
    expect(removed.path).toBe("a/c");
    expect(foldersOf(removeFolder(archive, "", "z").archive).h3).toBe("");
  });

  it.each([
    ["a/x", null],
    ["a", null],
    ["", null],
    ["b", { h1: "b", h2: "b/c", h3: "z" }],
    ["x/y", { h1: "x/y", h2: "x/y/c", h3: "z" }],
  ])("renaming a to %j", (name, expected) => {
    const archive = archiveOf([host("h1", "a"), host("h2", "a/c"), host("h3", "z")]);
    const result = renameFolder(archive, "a/c", "a", name);
    expect(result === null ? null : foldersOf(result.archive)).toEqual(expected);
    if (result) expect(result.path).toBe(`${name}/c`);
  });

  it("renames a sub-folder as a sibling", () => {
    const result = renameFolder(archiveOf([host("h1", "p/a")]), "", "p/a", "b");
    expect(foldersOf(result!.archive)).toEqual({ h1: "p/b" });
  });
});

describe("search and detail", () => {
  const archive = archiveOf([
    host("1", "", { name: "Web Prod", host: "10.0.0.1" }),
    host("2", "", { name: "db", host: "db.example", tags: ["Lavoro"] }),
    host("3", "", { name: "mail", host: "mx", username: "" }),
  ]);
  it.each([
    ["web", ["1"]],
    ["10.0", ["1"]],
    ["LAVORO", ["2"]],
    ["postmaster", ["3"]],
    ["zzz", []],
  ])("%j finds %j", (text, ids) => {
    const userOf = (h: Connection) => (h.id === "3" ? "postmaster" : h.username);
    expect(searchConnections(archive, text, userOf).map((h) => h.id)).toEqual(ids);
  });

  // One scan over every host's texts: a match never runs from one field or host into the next, a host is
  // found once however often it holds the text, and hosts without texts do not shift the hosts after them.
  const scanned = archiveOf([
    host("a", "", { name: "ab", host: "cd" }),
    host("e", "", { name: "", host: "" }),
    host("b", "", { name: "xx", host: "xx", tags: ["xx"] }),
    host("c", "", { name: "", host: "", tags: [] }),
    host("d", "", { name: "bc", host: "" }),
    host("f", "", { name: "Über", host: "x" }),
  ]);
  it.each([
    ["bc", ["d"]],
    ["dx", []],
    ["xx", ["b"]],
    ["b", ["a", "d", "f"]],
    ["ü", ["f"]],
    ["", ["a", "e", "b", "c", "d", "f"]],
    ["cd", ["a"]],
  ])("scan %j finds %j", (text, ids) => {
    expect(searchConnections(scanned, text, () => "").map((h) => h.id)).toEqual(ids);
  });

  it("finds an edited host by what it holds now, and follows the user names as they are at each search", async () => {
    const userOf = (h: Connection) => h.username;
    prepareSearch(archive.connections);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(searchConnections(archive, "web", userOf).map((h) => h.id)).toEqual(["1"]);
    const edited = { ...archive, connections: archive.connections.map((h) => (h.id === "1" ? { ...h, name: "Api" } : h)) };
    expect(searchConnections(edited, "web", userOf)).toEqual([]);
    expect(searchConnections(edited, "api", userOf).map((h) => h.id)).toEqual(["1"]);
    expect(searchConnections(edited, "root", () => "Root").map((h) => h.id)).toEqual(["1", "2", "3"]);
  });

  it.each([
    [{ host: "web", port: 22 }, "root", "ssh, root, web"],
    [{ host: "web", port: 2200 }, "", "ssh, web:2200"],
    [{ host: "", port: 22 }, "", "ssh, host non impostato"],
  ])("detail of %j", (h, user, text) => {
    expect(connectionDetail(h, "host non impostato", user)).toBe(text);
  });
});

describe("export and import", () => {
  it.each([
    ["web:01/prod", "web-01-prod.ortivane"],
    ["   ", "Host.ortivane"],
    ['a*b?c"d<e>f|g\\h', "a-b-c-d-e-f-g-h.ortivane"],
  ])("file name of %j", (name, file) => {
    expect(exportFileName({ name })).toBe(file);
  });

  it("exports one host without its time and with its folder normalised", () => {
    const exported = exportArchive(host("H", " a / b ", { modified: 5, extraKey: 1 }));
    expect(exported.connections).toHaveLength(1);
    expect(exported.connections[0]).not.toHaveProperty("modified");
    expect(exported.connections[0]).toMatchObject({ id: "H", folder: "a/b", extraKey: 1 });
    expect(exported).toMatchObject({ version: 2, folders: [], folderDates: {}, deleted: [] });
  });

  it("merges by id across the archive and earlier imports, and cleans folder paths", () => {
    const base = archiveOf([host("A")], ["x"]);
    const first = archiveOf([host("A"), host("B", "../y"), host("B")], ["x", "..", "w/./v"]);
    const second = archiveOf([host("C", "q")]);
    const result = mergeArchives(base, [first, second]);
    expect(result.added).toBe(2);
    expect(result.skipped).toBe(2);
    expect(foldersOf(result.archive)).toEqual({ A: "", B: "y", C: "q" });
    expect(result.archive.folders).toEqual(["x", "w/v"]);
    expect(base.connections).toHaveLength(1);
  });
});

// Frozen all the way down: an operation that changed a record in place would throw here (modules are strict).
function frozen<T>(value: T): T {
  if (value !== null && typeof value === "object") {
    for (const inner of Object.values(value)) frozen(inner);
    Object.freeze(value);
  }
  return value;
}

describe("records are replaced, never changed in place", () => {
  // The bridge tells unchanged records by their place in the text they were read from, so an operation that
  // changed one in place would save the old record.
  const fixture = (): Archive => ({
    ...archiveOf(
      [
        host("A", "x/y", { tags: ["prod", "web"], notes: "«uno» \"due\" \u{1F600}" }),
        withRules(host("B", "x", { proxy: { kind: "socks5", host: "p", port: 1080 } }), [
          { ...newRule(), id: "R1", localPort: 8080, remoteHost: "db", remotePort: 5432 },
        ]),
        host("C", "", { environment: [{ name: "LANG", value: "it_IT.UTF-8" }] }),
      ],
      ["x", "vuota"],
    ),
    archiveID: "ARCHIVIO",
  });
  const imported: Archive = archiveOf([host("A", "altro"), host("D", "../su/../giù")], ["nuova"]);
  const received = (archive: Archive): Archive => {
    const copy = JSON.parse(JSON.stringify(archive)) as Archive;
    copy.connections[1] = { ...copy.connections[1], notes: "cambiato altrove" };
    copy.connections.push(host("E"));
    return copy;
  };

  const editHost = (id: string, change: (host: Connection) => Connection) => (a: Archive): Archive => ({
    ...a,
    connections: a.connections.map((c) => (c.id === id ? change(c) : c)),
  });
  const editHosts = (change: (hosts: Connection[]) => Connection[]) => (a: Archive): Archive => ({
    ...a,
    connections: change(a.connections),
  });
  const rule = (hostID: string, editing: boolean, originalHostID: string | null, r: ForwardRule) =>
    editHosts((hosts) => saveRule(hosts, { hostID, rule: r, editing, originalHostID }));

  // Every way the views change an archive; each answers a new archive and leaves its input as it was.
  it.each<[string, (archive: Archive) => Archive]>([
    ["nothing", (a) => a],
    ["a field edited", editHost("A", (c) => withKey(c, "port", 2222))],
    ["a field taken away", editHost("A", (c) => withKey(c, "tags", undefined))],
    ["a proxy kind changed", editHost("B", (c) => withProxyKind(c, "http"))],
    ["a host duplicated", editHosts((hosts) => [...hosts, duplicateConnection(hosts[1])])],
    ["a host removed", (a) => removeConnection(a, "B")],
    ["hosts moved", (a) => moveHosts(a, ["A", "C"], "z")],
    ["a folder moved", (a) => moveFolder(a, "x", "x", "w").archive],
    ["a folder renamed", (a) => renameFolder(a, "", "x/y", "k")!.archive],
    ["a folder removed", (a) => removeFolder(a, "", "x").archive],
    ["a folder added", (a) => addFolder(a, "", "nuova")!],
    ["archives imported", (a) => mergeArchives(a, [imported]).archive],
    ["a forward added", rule("C", false, null, { ...newRule(), id: "R2", localPort: 9000 })],
    ["a forward moved to another host", (a) => rule("A", true, "B", { ...rulesOf(a.connections[1])[0] })(a)],
    ["a forward removed", editHosts((hosts) => removeRule(hosts, "B", "R1"))],
    ["another window's state adopted", (a) => withUnchangedRecords(a, received(a))],
    [
      "hosts another window added kept beside edits",
      (a) => ({ ...a, connections: [...a.connections, ...gainedHosts(a, new Set(["A", "B", "C"]), received(a))] }),
    ],
  ])("by %s", (_name, change) => {
    const before = frozen(fixture());
    const written = JSON.stringify(before);
    const after = change(before);
    expect(JSON.stringify(before)).toBe(written);
    if (_name !== "nothing") expect(after).not.toEqual(before);
  });
});
