// The forwarding rules without the page: the records kept in a host's "forwards", their grouping and texts, the
// editor's checks and saving, and the rule states the program reports.
import type { Translate } from "../lib/translate";
import type { CommandError, Connection, PromptRequest } from "../lib/types";

export interface ForwardRule {
  id: string;
  name: string;
  kind: string;
  localPort: number;
  remoteHost: string;
  remotePort: number;
  [extra: string]: unknown;
}

export type ForwardState =
  | { kind: "stopped" }
  | { kind: "starting" }
  | { kind: "active" }
  | { kind: "failed"; message: CommandError };

export interface RuleStatus {
  id: string;
  state: ForwardState;
  prompt: PromptRequest | null;
}

export type RuleStates = ReadonlyMap<string, RuleStatus>;

export function newRuleId(): string {
  return crypto.randomUUID().toUpperCase();
}

export function newRule(): ForwardRule {
  return { id: newRuleId(), name: "", kind: "local", localPort: 8080, remoteHost: "localhost", remotePort: 80 };
}

// The rules as stored; a host without the key, or with something else under it, has none.
export function rulesOf(host: Connection): ForwardRule[] {
  const list = host.forwards;
  if (!Array.isArray(list)) return [];
  return list.filter((rule): rule is ForwardRule => rule !== null && typeof rule === "object" && !Array.isArray(rule));
}

// The host with these rules; an empty list takes the key away.
export function withRules(host: Connection, rules: readonly ForwardRule[]): Connection {
  const next: Connection = { ...host };
  if (rules.length === 0) delete next.forwards;
  else next.forwards = rules.map(orderedRule);
  return next;
}

// The rule's own keys in their written order, then any other key it carried.
function orderedRule(rule: ForwardRule): ForwardRule {
  const { id, name, kind, localPort, remoteHost, remotePort, ...rest } = rule;
  return { id, name, kind, localPort, remoteHost, remotePort, ...rest };
}

// A copy of a host gets rules of its own: the program knows a running rule by its id, so shared ids would let
// the copy's "Ferma" stop the original's listener.
export function withNewRuleIds(host: Connection): Connection {
  const rules = rulesOf(host);
  return rules.length === 0 ? host : withRules(host, rules.map((rule) => ({ ...rule, id: newRuleId() })));
}

export interface HostGroup {
  host: Connection;
  rules: ForwardRule[];
}

// Hosts that have rules, by name; each host's rules in stored order.
export function groupRules(hosts: readonly Connection[], compare: (a: string, b: string) => number): HostGroup[] {
  return hosts
    .map((host) => ({ host, rules: rulesOf(host) }))
    .filter((group) => group.rules.length > 0)
    .sort((a, b) => compare(a.host.name, b.host.name));
}

export function hostsByName(hosts: readonly Connection[], compare: (a: string, b: string) => number): Connection[] {
  return [...hosts].sort((a, b) => compare(a.name, b.name));
}

export function groupTitle(host: Connection, user: string, translate: Translate): string {
  const address = host.host !== "" ? host.host : translate("host non impostato");
  return `${host.name} · ${user !== "" ? `${user}@${address}` : address}`;
}

export function kindLabel(kind: string, translate: Translate): string {
  return kind === "local" ? translate("Locale") : translate("Dinamico (SOCKS5)");
}

export function ruleTitle(rule: ForwardRule, translate: Translate): string {
  return rule.name !== "" ? rule.name : kindLabel(rule.kind, translate);
}

export function routeText(rule: ForwardRule): string {
  return rule.kind === "local"
    ? `127.0.0.1:${rule.localPort} → ${rule.remoteHost}:${rule.remotePort}`
    : `SOCKS5 127.0.0.1:${rule.localPort}`;
}

export function ruleDetail(rule: ForwardRule, translate: Translate): string {
  return `${kindLabel(rule.kind, translate)} · ${routeText(rule)}`;
}

const STOPPED: ForwardState = { kind: "stopped" };

export function stateOf(states: RuleStates, id: string): ForwardState {
  return states.get(id)?.state ?? STOPPED;
}

export function isRunning(state: ForwardState): boolean {
  return state.kind === "starting" || state.kind === "active";
}

export function dotColour(state: ForwardState): string {
  switch (state.kind) {
    case "active":
      return "#4ade80";
    case "starting":
      return "#fb923c";
    case "failed":
      return "#f87171";
    default:
      return "#8b93ab";
  }
}

// The one status line under a rule: the refused start first, then a failure, then the connecting note.
export function statusLine(
  state: ForwardState,
  startError: string | undefined,
  translate: Translate,
  errorText: (error: unknown) => string,
): { text: string; error: boolean } | null {
  if (startError !== undefined) return { text: startError, error: true };
  if (state.kind === "failed") return { text: errorText(state.message), error: true };
  if (state.kind === "starting") return { text: translate("Connessione in corso…"), error: false };
  return null;
}

function readForwardState(value: unknown): ForwardState {
  const record = value as { kind?: unknown; message?: unknown } | null;
  switch (record?.kind) {
    case "starting":
      return { kind: "starting" };
    case "active":
      return { kind: "active" };
    case "failed":
      return { kind: "failed", message: record.message as CommandError };
    default:
      return STOPPED;
  }
}

function readPrompt(value: unknown): PromptRequest | null {
  const record = value as PromptRequest | null;
  return record && typeof record === "object" && typeof record.promptId === "string" ? record : null;
}

export function statesFromList(list: unknown): Map<string, RuleStatus> {
  const states = new Map<string, RuleStatus>();
  if (!Array.isArray(list)) return states;
  for (const item of list) {
    if (!item || typeof item.id !== "string") continue;
    states.set(item.id, { id: item.id, state: readForwardState(item.state), prompt: readPrompt(item.prompt) });
  }
  return states;
}

// "forward-state": the state changes and the question stays while the rule is starting. Any other state means
// the connection asks nothing more: a rule stopped during a question may end without the question's own close.
export function withState(states: RuleStates, payload: unknown): Map<string, RuleStatus> {
  const next = new Map(states);
  const record = payload as { id?: unknown; state?: unknown } | null;
  if (!record || typeof record.id !== "string") return next;
  const state = readForwardState(record.state);
  const prompt = state.kind === "starting" ? (states.get(record.id)?.prompt ?? null) : null;
  next.set(record.id, { id: record.id, state, prompt });
  return next;
}

// "forward-prompt": the question changes; a rule not seen before is starting, since only a start asks.
export function withPrompt(states: RuleStates, payload: unknown): Map<string, RuleStatus> {
  const next = new Map(states);
  const record = payload as { id?: unknown; prompt?: unknown } | null;
  if (!record || typeof record.id !== "string") return next;
  const earlier = states.get(record.id);
  next.set(record.id, { id: record.id, state: earlier?.state ?? { kind: "starting" }, prompt: readPrompt(record.prompt) });
  return next;
}

// One question at a time: the first rule that waits on one not answered yet.
export function firstPrompt(
  states: RuleStates,
  answered: ReadonlySet<string> = new Set(),
): { ruleId: string; prompt: PromptRequest } | null {
  for (const status of states.values()) {
    if (status.prompt && !answered.has(status.prompt.promptId)) return { ruleId: status.id, prompt: status.prompt };
  }
  return null;
}

function validPort(port: unknown): boolean {
  return typeof port === "number" && Number.isInteger(port) && port >= 1 && port <= 65535;
}

export interface RuleEditorState {
  hostID: string | null;
  rule: ForwardRule;
  editing: boolean;
  originalHostID: string | null;
}

// The rule's port fields, named by the key each one writes.
export type RulePort = "localPort" | "remotePort";

// Whether "Salva" saves: a host chosen, and every port the rule uses both kept and shown. `unkept` names the port
// fields whose digits on screen make no port: the rule still holds its last valid port there, which the user
// does not see, so nothing is saved until the field shows a port again.
export function canSave(editor: RuleEditorState, hosts: readonly Connection[], unkept: ReadonlySet<RulePort> = new Set()): boolean {
  const { rule } = editor;
  if (editor.hostID === null || !hosts.some((host) => host.id === editor.hostID)) return false;
  if (!validPort(rule.localPort) || unkept.has("localPort")) return false;
  if (rule.kind !== "local") return true;
  return rule.remoteHost.trim() !== "" && validPort(rule.remotePort) && !unkept.has("remotePort");
}

// The hosts after saving the editor's rule: taken out of the host it came from when it moved, and put in place
// of the rule with its id in the chosen host (at the end when there is none).
export function saveRule(hosts: readonly Connection[], editor: RuleEditorState): Connection[] {
  const rule: ForwardRule = { ...editor.rule, remoteHost: editor.rule.remoteHost.trim() };
  const moved = editor.editing && editor.originalHostID !== null && editor.originalHostID !== editor.hostID;
  return hosts.map((host) => {
    if (host.id === editor.hostID) {
      const rules = rulesOf(host);
      const at = rules.findIndex((r) => r.id === rule.id);
      return withRules(host, at >= 0 ? rules.map((r, i) => (i === at ? rule : r)) : [...rules, rule]);
    }
    if (moved && host.id === editor.originalHostID) return withRules(host, rulesOf(host).filter((r) => r.id !== rule.id));
    return host;
  });
}

export function removeRule(hosts: readonly Connection[], hostID: string, ruleId: string): Connection[] {
  return hosts.map((host) => (host.id === hostID ? withRules(host, rulesOf(host).filter((r) => r.id !== ruleId)) : host));
}
