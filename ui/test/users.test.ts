// @vitest-environment node
// User names of connections, and snippet titles.
import { describe, expect, it } from "vitest";
import table from "./cases/user-resolution.json";
import { canConnect, effectiveUserMode, snippetTitle, userOf, type EffectiveUserMode } from "../src/lib/users";

describe("user resolution", () => {
  it.each(table.cases.map((c) => [c.name, c] as const))("%s", (_, c) => {
    const mode = effectiveUserMode(c.settings);
    expect(mode).toBe(c.mode);
    const context = { mode: mode as EffectiveUserMode, system: c.system, defaultUser: c.settings.defaultUser, sessionUsers: c.sessionUsers as Record<string, string> };
    expect(userOf(c.connection, context)).toBe(c.user);
    expect(canConnect(c.connection, context)).toBe(c.canConnect);
  });
});

describe("snippetTitle", () => {
  it.each([
    ["label wins", { label: "Backup", script: "tar c /" }, "Backup"],
    ["first line of the script", { label: "", script: "uptime\nfree -m" }, "uptime"],
    ["first line without its carriage return", { label: "", script: "df -h\r\nls" }, "df -h"],
    ["a script starting with an empty line", { label: "", script: "\nls" }, "Senza nome"],
    ["a script starting with a bare CRLF", { label: "", script: "\r\nls" }, "Senza nome"],
    ["nothing at all", { label: "", script: "" }, "Senza nome"],
    ["a lone carriage return is no line break", { label: "", script: "a\rb" }, "a\rb"],
  ])("%s", (_, snippet, expected) => {
    expect(snippetTitle(snippet, "Senza nome")).toBe(expected);
  });
});
