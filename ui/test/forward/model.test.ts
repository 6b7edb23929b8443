// The forwarding rules by tables: storage in the host record, grouping and texts, the editor's checks and
// saving, and the rule states kept from the program's list and events.
import { describe, expect, it } from "vitest";
import {
  canSave,
  firstPrompt,
  groupRules,
  groupTitle,
  removeRule,
  routeText,
  ruleDetail,
  ruleTitle,
  saveRule,
  statesFromList,
  statusLine,
  withNewRuleIds,
  withPrompt,
  withRules,
  withState,
  type ForwardRule,
  type RuleEditorState,
  type RulePort,
} from "../../src/forward/model";
import { compareNames, duplicateConnection } from "../../src/hosts/model";
import { catalogue, commandErrorText, makeTranslator } from "../../src/lib/translate";
import type { Connection } from "../../src/lib/types";

const en = makeTranslator("en", catalogue);
const compare = compareNames;

function host(id: string, name: string, forwards?: ForwardRule[], extra: Partial<Connection> = {}): Connection {
  const record: Connection = { id, name, host: `${name}.example`, port: 22, username: "", auth: "password", ...extra };
  if (forwards) record.forwards = forwards;
  return record;
}

function rule(id: string, fields: Partial<ForwardRule> = {}): ForwardRule {
  return { id, name: "", kind: "local", localPort: 8080, remoteHost: "localhost", remotePort: 80, ...fields };
}

const prompt = (promptId: string) => ({ promptId, prompt: { title: "Password", instruction: "", fields: [{ text: "Password", echo: false }] } });

describe("the editor's Save", () => {
  const hosts = [host("H1", "web")];
  const editor = (fields: Partial<ForwardRule>, hostID: string | null = "H1"): RuleEditorState => ({
    hostID,
    rule: rule("R1", fields),
    editing: false,
    originalHostID: null,
  });
  it.each<[string, RuleEditorState, RulePort[], boolean]>([
    ["a complete local rule", editor({}), [], true],
    ["no host chosen", editor({}, null), [], false],
    ["a host that is gone", editor({}, "H9"), [], false],
    ["local port 0", editor({ localPort: 0 }), [], false],
    ["a blank destination", editor({ remoteHost: "   " }), [], false],
    ["a local rule with destination port 0", editor({ remotePort: 0 }), [], false],
    ["a dynamic rule needs no destination", editor({ kind: "dynamic", remoteHost: "", remotePort: 0 }), [], true],
    ["a local port field showing no port", editor({}), ["localPort"], false],
    ["a destination port field showing no port", editor({}), ["remotePort"], false],
    ["a dynamic rule with its local port field showing no port", editor({ kind: "dynamic" }), ["localPort"], false],
    ["a dynamic rule, whatever its hidden destination port field showed", editor({ kind: "dynamic" }), ["remotePort"], true],
  ])("%s: %s", (_, state, unkept, savable) => {
    expect(canSave(state, hosts, new Set(unkept))).toBe(savable);
  });
});

describe("saving rules into the hosts", () => {
  const web = host("H1", "web", [rule("R1"), rule("R2", { name: "db" })]);
  const db = host("H2", "db");

  it("appends a new rule, with the destination trimmed and the keys in their order", () => {
    const [saved] = saveRule([db], { hostID: "H2", rule: { remotePort: 5432, remoteHost: " db.internal ", kind: "local", localPort: 15432, name: "", id: "N" }, editing: false, originalHostID: null });
    expect(saved.forwards).toEqual([rule("N", { remoteHost: "db.internal", remotePort: 5432, localPort: 15432 })]);
    expect(Object.keys((saved.forwards as object[])[0])).toEqual(["id", "name", "kind", "localPort", "remoteHost", "remotePort"]);
  });

  it("replaces an edited rule in place", () => {
    const [saved] = saveRule([web], { hostID: "H1", rule: rule("R1", { localPort: 9000 }), editing: true, originalHostID: "H1" });
    expect((saved.forwards as ForwardRule[]).map((r) => [r.id, r.localPort])).toEqual([
      ["R1", 9000],
      ["R2", 8080],
    ]);
  });

  it("moves a rule to another host, and the emptied host loses the key", () => {
    const lone = host("H3", "lone", [rule("R9")]);
    const [from, to] = saveRule([lone, db], { hostID: "H2", rule: rule("R9"), editing: true, originalHostID: "H3" });
    expect("forwards" in from).toBe(false);
    expect(to.forwards).toEqual([rule("R9")]);
  });

  it("keeps a dynamic rule's old destination", () => {
    const [saved] = saveRule([web], { hostID: "H1", rule: rule("R1", { kind: "dynamic", remoteHost: "old", remotePort: 22 }), editing: true, originalHostID: "H1" });
    expect((saved.forwards as ForwardRule[])[0]).toMatchObject({ kind: "dynamic", remoteHost: "old", remotePort: 22 });
  });

  it("removes a rule by id and only from its host", () => {
    const other = host("H4", "other", [rule("R1")]);
    const [a, b] = removeRule([web, other], "H1", "R1");
    expect((a.forwards as ForwardRule[]).map((r) => r.id)).toEqual(["R2"]);
    expect(b).toBe(other);
    expect("forwards" in withRules(web, [])).toBe(false);
  });

  it("gives a copied host's rules ids of their own and keeps everything else", () => {
    const copy = withNewRuleIds(web);
    const rules = copy.forwards as ForwardRule[];
    expect(rules.map((r) => r.name)).toEqual(["", "db"]);
    expect(new Set([...rules.map((r) => r.id), "R1", "R2"]).size).toBe(4);
    expect(rules.every((r) => /^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$/.test(r.id))).toBe(true);
    expect(withNewRuleIds(db)).toBe(db);
  });

  it("duplicates a host with its rules under new ids", () => {
    const copy = duplicateConnection(web);
    expect(copy.name).toBe("web copia");
    expect((copy.forwards as ForwardRule[]).map((r) => r.id)).not.toContain("R1");
    expect((copy.forwards as ForwardRule[]).map(({ id: _, ...rest }) => rest)).toEqual((web.forwards as ForwardRule[]).map(({ id: _, ...rest }) => rest));
  });
});

describe("the list of rules", () => {
  it("groups hosts that have rules, by name, with each host's rules in stored order", () => {
    const groups = groupRules(
      [host("1", "web10", [rule("a")]), host("2", "empty"), host("3", "Web2", [rule("c"), rule("b")]), host("4", "bad", "x" as never)],
      compare,
    );
    expect(groups.map((g) => [g.host.name, g.rules.map((r) => r.id)])).toEqual([
      ["Web2", ["c", "b"]],
      ["web10", ["a"]],
    ]);
  });

  it.each([
    [host("1", "web"), "", "web · web.example"],
    [host("1", "web"), "anna", "web · anna@web.example"],
    [host("1", "web", undefined, { host: "" }), "anna", "web · anna@host not set"],
  ])("titles a group: %#", (record, user, title) => {
    expect(groupTitle(record, user, en.translate)).toBe(title);
  });

  it.each([
    [rule("1"), "Local", "Local · 127.0.0.1:8080 → localhost:80"],
    [rule("1", { name: "db", remoteHost: "db.internal", remotePort: 5432, localPort: 15432 }), "db", "Local · 127.0.0.1:15432 → db.internal:5432"],
    [rule("1", { kind: "dynamic", localPort: 1080 }), "Dynamic (SOCKS5)", "Dynamic (SOCKS5) · SOCKS5 127.0.0.1:1080"],
    // Edited by hand: the program does not read it, the view shows it as dynamic.
    [rule("1", { kind: "remote" }), "Dynamic (SOCKS5)", "Dynamic (SOCKS5) · SOCKS5 127.0.0.1:8080"],
  ])("titles and details a rule: %#", (r, title, detail) => {
    expect(ruleTitle(r, en.translate)).toBe(title);
    expect(ruleDetail(r, en.translate)).toBe(detail);
    expect(routeText(r)).toBe(detail.split(" · ")[1]);
  });

  it.each([
    ["a refused start first", { kind: "failed" as const, message: { key: "Regola non trovata.", arg: null, arg2: null } }, "No", { text: "No", error: true }],
    ["a failure", { kind: "failed" as const, message: { key: "Impossibile usare la porta %lld: %@", arg: "8080", arg2: "Address in use" } }, undefined, { text: "Cannot use port 8080: Address in use", error: true }],
    ["connecting", { kind: "starting" as const }, undefined, { text: "Connecting…", error: false }],
    ["active", { kind: "active" as const }, undefined, null],
  ])("status line: %s", (_, state, startError, line) => {
    expect(statusLine(state, startError, en.translate, commandErrorText)).toEqual(line);
  });
});

describe("rule states", () => {
  it("reads the list, then follows state and question events", () => {
    let states = statesFromList([
      { id: "A", state: { kind: "active" }, prompt: null },
      { id: "B", state: { kind: "starting" }, prompt: prompt("p1") },
      { state: { kind: "active" } },
    ]);
    expect([...states.keys()]).toEqual(["A", "B"]);
    expect(firstPrompt(states)).toEqual({ ruleId: "B", prompt: prompt("p1") });

    // A question for a rule not seen yet: that rule is starting.
    states = withPrompt(states, { id: "C", prompt: prompt("p2") });
    expect(states.get("C")).toEqual({ id: "C", state: { kind: "starting" }, prompt: prompt("p2") });
    // One at a time, and the next once the first is answered here.
    expect(firstPrompt(states, new Set(["p1"]))?.ruleId).toBe("C");

    states = withPrompt(states, { id: "B", prompt: null });
    expect(firstPrompt(states)?.ruleId).toBe("C");
    // A rule that stops while asking ends its question, whether or not the question's own close comes.
    states = withState(states, { id: "C", state: { kind: "stopped" } });
    expect(firstPrompt(states)).toBeNull();

    states = withState(states, { id: "D", state: { kind: "failed", message: { key: "Connessione SSH interrotta.", arg: null, arg2: null } } });
    expect(states.get("D")?.state.kind).toBe("failed");
    expect(withState(states, { nope: 1 })).toEqual(states);
  });

  it("keeps a starting rule's question when its state is announced again", () => {
    const states = withState(withPrompt(new Map(), { id: "A", prompt: prompt("p") }), { id: "A", state: { kind: "starting" } });
    expect(states.get("A")?.prompt).toEqual(prompt("p"));
  });
});
