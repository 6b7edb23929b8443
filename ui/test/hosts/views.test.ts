// The small rules of the editor, the key views and the imports, by tables.
import { describe, expect, it } from "vitest";
import { readTags, withEnvironment, withKey, withProxyKind } from "../../src/editor/record";
import { givenUser, userPromptRequest } from "../../src/editor/UserNamePrompt";
import { hostCounts, hostsIn } from "../../src/hosts/HostBrowser";
import { emptyArchive, newConnection } from "../../src/hosts/model";
import { importNotice } from "../../src/hosts/actions";
import { fileName, keyDetail, ringFlags } from "../../src/keys/KeysView";

const host = () => newConnection({ id: "H" });

describe("connection editor fields", () => {
  it.each([
    [" a, ,b ,", ["a", "b"]],
    [" , ", undefined],
  ])("tags %j", (text, tags) => {
    expect(readTags(text)).toEqual(tags);
  });

  it("writes a new proxy at its kind's port and keeps the address when the kind changes", () => {
    const http = withProxyKind(host(), "http");
    expect(http.proxy).toEqual({ kind: "http", host: "", port: 8080 });
    expect(withProxyKind(http, "socks5").proxy).toEqual({ kind: "socks5", host: "", port: 8080 });
    expect(withProxyKind(host(), "socks5").proxy).toEqual({ kind: "socks5", host: "", port: 1080 });
    expect(withProxyKind(http, "")).not.toHaveProperty("proxy");
  });

  it("removes a key rather than writing an empty value, and keeps unknown keys", () => {
    const record = { ...host(), utf8: true, custom: { a: 1 } };
    expect(withKey(record, "utf8", undefined)).not.toHaveProperty("utf8");
    expect(withKey(record, "utf8", undefined).custom).toEqual({ a: 1 });
    expect(withEnvironment(record, [])).not.toHaveProperty("environment");
    expect(withEnvironment(record, [{ name: "", value: "" }]).environment).toEqual([{ name: "", value: "" }]);
  });
});

describe("user-name prompt", () => {
  it.each([
    [null, ""],
    [[], ""],
    [["   "], ""],
    [[" root "], "root"],
  ])("answers %j give %j", (answers, name) => {
    expect(givenUser(answers as string[] | null)).toBe(name);
  });

  it("asks with a fixed prompt id that names the host", () => {
    const request = userPromptRequest({ host: "web" });
    expect(request.promptId).toBe("utente");
    expect(request.prompt.fields).toEqual([{ text: "Utente", echo: true }]);
    expect(request.prompt.instruction).toContain("web");
  });
});

describe("key views", () => {
  it.each([
    [[{ unlocked: false }], true, { locked: true, addingOpen: false }],
    [[], false, { locked: false, addingOpen: true }],
    [[{ unlocked: true }], false, { locked: false, addingOpen: false }],
    [[{ unlocked: true }], true, { locked: false, addingOpen: true }],
  ])("keys %j with password %j", (keys, hasPassword, flags) => {
    expect(ringFlags(keys, hasPassword)).toEqual(flags);
  });

  it.each([
    [{ type: "unknown", fingerprint: "" }, ""],
    [{ type: "ed25519", fingerprint: "SHA256:x" }, "ED25519 · SHA256:x"],
    [{ type: "unknown", fingerprint: "SHA256:x" }, "SHA256:x"],
  ])("detail of %j", (key, text) => {
    expect(keyDetail(key)).toBe(text);
  });

  it.each([
    ["/home/u/.ssh/id_ed25519", "id_ed25519"],
    ["C:\\keys\\a.pem", "a.pem"],
    ["plain", "plain"],
  ])("file name of %j", (path, name) => {
    expect(fileName(path)).toBe(name);
  });
});

describe("imports and counts", () => {
  it.each([
    [0, 3, "x", /^Imported 0 hosts, 3 already/],
    [0, 0, "Impossibile leggere il file: nope", /^Impossibile leggere il file: nope$/],
    [1, 0, "Il file non è un archivio Ortivane valido.", /^Imported 1 hosts, 0 already/],
    [0, 0, null, /^Imported 0 hosts, 0 already/],
  ])("added %j skipped %j failure %j", (added, skipped, failure, text) => {
    expect(importNotice(added, skipped, failure)).toMatch(text);
  });

  it("counts the hosts of sub-folders in their parents", () => {
    const archive = {
      ...emptyArchive(),
      connections: [newConnection({ folder: "a" }), newConnection({ folder: "a/b" }), newConnection({ folder: "c" })],
    };
    expect(Object.fromEntries(hostCounts(archive))).toEqual({ a: 2, "a/b": 1, c: 1 });
  });

  it("lists the hosts of the folder shown, whatever the spelling of their folder, by name", () => {
    const connections = [
      newConnection({ id: "1", name: "b", folder: " a / b " }),
      newConnection({ id: "2", name: "A", folder: "a/b" }),
      newConnection({ id: "3", name: "c", folder: "a" }),
      newConnection({ id: "4", name: "d" }),
    ];
    expect(hostsIn(connections, "a/b").map((h) => h.id)).toEqual(["2", "1"]);
    expect(hostsIn(connections, "").map((h) => h.id)).toEqual(["4"]);
  });
});
