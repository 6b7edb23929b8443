// The port forwarding section of the home: the rules of every host, grouped by host, with start and stop, their
// states and questions, and the rule editor. Rules live in the host records; the host store saves them.
import { useState } from "preact/hooks";
import { useUserResolver } from "../hooks/state";
import { ArrowsIcon, Modal, PencilIcon, PlusIcon, PortField, PromptDialog, TrashIcon } from "../kit";
import { commandErrorText, translate } from "../lib/translate";
import type { Connection } from "../lib/types";
import { confirmUser } from "../vault/secrets";
import {
  canSave,
  dotColour,
  firstPrompt,
  groupRules,
  groupTitle,
  hostsByName,
  isRunning,
  newRule,
  removeRule,
  ruleDetail,
  ruleTitle,
  saveRule,
  stateOf,
  statusLine,
  type ForwardRule,
  type RuleEditorState,
  type RulePort,
} from "./model";
import { sendForward as send, stopRule } from "./commands";
import { useRuleStates } from "./useRuleStates";

export type HostsChange = (hosts: Connection[]) => Connection[];

export interface ForwardingViewProps {
  hosts: readonly Connection[];
  update(change: HostsChange): void;
  compare(a: string, b: string): number;
}

interface RuleEditorProps {
  editor: RuleEditorState;
  hosts: readonly Connection[];
  compare(a: string, b: string): number;
  onChange(editor: RuleEditorState): void;
  onSave(): void;
  onCancel(): void;
}

function RuleEditor({ editor, hosts, compare, onChange, onSave, onCancel }: RuleEditorProps) {
  const { rule } = editor;
  const set = (fields: Partial<ForwardRule>) => onChange({ ...editor, rule: { ...rule, ...fields } });
  // The port fields showing digits that make no port.
  const [unkept, setUnkept] = useState<ReadonlySet<RulePort>>(new Set());
  const validity = (key: RulePort) => (valid: boolean) =>
    setUnkept((keys) => {
      const next = new Set(keys);
      if (valid) next.delete(key);
      else next.add(key);
      return next.size === keys.size ? keys : next;
    });
  const savable = canSave(editor, hosts, unkept);
  const row = (label: string, field: preact.ComponentChildren) => (
    <label class="form-row">
      <span class="form-label">{translate(label)}</span>
      <span class="form-value">{field}</span>
    </label>
  );
  return (
    <Modal onCancel={onCancel} width={480}>
      <h2>{translate(editor.editing ? "Modifica regola" : "Nuova regola")}</h2>
      <form
        id="rule-editor"
        onSubmit={(event) => {
          event.preventDefault();
          if (savable) onSave();
        }}
      >
        <div class="form-box">
          {row(
            "Host",
            <select
              id="rule-host"
              class="field"
              value={editor.hostID ?? ""}
              onChange={(event) => onChange({ ...editor, hostID: event.currentTarget.value || null })}
            >
              {hostsByName(hosts, compare).map((host) => (
                <option key={host.id} value={host.id}>
                  {host.name !== "" ? host.name : translate("Senza nome")}
                </option>
              ))}
            </select>,
          )}
          {row(
            "Nome",
            <input
              id="rule-name"
              class="field"
              value={rule.name}
              placeholder={translate("Opzionale")}
              onInput={(event) => set({ name: event.currentTarget.value })}
            />,
          )}
          {row(
            "Tipo",
            <select id="rule-kind" class="field" value={rule.kind} onChange={(event) => set({ kind: event.currentTarget.value })}>
              <option value="local">{translate("Locale")}</option>
              <option value="dynamic">{translate("Dinamico (SOCKS5)")}</option>
            </select>,
          )}
          {row(
            "Porta locale",
            <PortField
              id="rule-local-port"
              port={rule.localPort}
              onPort={(localPort) => set({ localPort })}
              onValidity={validity("localPort")}
            />,
          )}
          {rule.kind === "local" ? (
            <>
              {row(
                "Host di destinazione",
                <input
                  id="rule-remote-host"
                  class="field"
                  spellcheck={false}
                  value={rule.remoteHost}
                  placeholder={translate("localhost o db.interno")}
                  onInput={(event) => set({ remoteHost: event.currentTarget.value })}
                />,
              )}
              {row(
                "Porta di destinazione",
                <PortField
                  id="rule-remote-port"
                  port={rule.remotePort}
                  onPort={(remotePort) => set({ remotePort })}
                  onValidity={validity("remotePort")}
                />,
              )}
              <p class="form-note">{translate("La destinazione è raggiunta dal server SSH: “localhost” è il server stesso.")}</p>
            </>
          ) : (
            <p class="form-note">
              {translate("Apre un proxy SOCKS5 su 127.0.0.1: imposta quel proxy nel browser o nel programma per far passare il traffico dal server.")}
            </p>
          )}
        </div>
        <div class="modal-actions">
          <button type="button" class="btn" onClick={onCancel}>
            {translate("Annulla")}
          </button>
          <button type="submit" class="btn primary" id="rule-save" disabled={!savable}>
            {translate("Salva")}
          </button>
        </div>
      </form>
    </Modal>
  );
}

export function ForwardingView({ hosts, update, compare }: ForwardingViewProps) {
  const states = useRuleStates();
  const users = useUserResolver();
  const [startErrors, setStartErrors] = useState<ReadonlyMap<string, string>>(new Map());
  const [editor, setEditor] = useState<RuleEditorState | null>(null);
  // Questions answered here, until the program says they are over: the next one can be asked meanwhile.
  const [answered, setAnswered] = useState<ReadonlySet<string>>(new Set());
  const groups = groupRules(hosts, compare);
  const asked = firstPrompt(states, answered);

  const setStartError = (ruleId: string, text: string | null) =>
    setStartErrors((errors) => {
      const next = new Map(errors);
      if (text === null) next.delete(ruleId);
      else next.set(ruleId, text);
      return next;
    });

  const start = async (host: Connection, rule: ForwardRule) => {
    setStartError(rule.id, null);
    if (host.requireBiometrics === true) {
      const refusal = await confirmUser(translate("Avviare il port forwarding su %@", host.name));
      if (refusal !== null) {
        setStartError(rule.id, refusal);
        return;
      }
    }
    // The record as it is now, rules included: the program looks the rule up in it.
    const current = hosts.find((h) => h.id === host.id) ?? host;
    send("forward_start", { connection: current, ruleId: rule.id });
  };

  const save = () => {
    if (!editor) return;
    stopRule(editor.rule.id);
    update((list) => saveRule(list, editor));
    setEditor(null);
  };

  return (
    <div class="section-view" id="forwarding-view">
      <div class="section-body">
        <h1>{translate("Port Forwarding")}</h1>
        <p class="muted">
          {translate(
            "Apri una porta su questo PC che passa dal server SSH: verso un indirizzo raggiunto dal server (locale) oppure come proxy SOCKS5 (dinamico). Le regole si salvano nell'host; il forwarding resta attivo finché non lo fermi o chiudi Ortivane.",
          )}
        </p>
        <div class="toolbar">
          <button
            type="button"
            class="btn primary"
            id="new-rule"
            disabled={hosts.length === 0}
            onClick={() => setEditor({ hostID: hosts[0]?.id ?? null, rule: newRule(), editing: false, originalHostID: null })}
          >
            <PlusIcon size={14} />
            {translate("Nuova regola")}
          </button>
        </div>
        {groups.length === 0 ? (
          <div class="panel empty-panel" id="no-rules">
            <ArrowsIcon size={28} />
            <h3>{translate("Nessuna regola")}</h3>
            <p>
              {hosts.length === 0
                ? translate("Crea prima un host.")
                : translate("Crea una regola per aprire una porta locale attraverso un host.")}
            </p>
          </div>
        ) : (
          groups.map(({ host, rules }) => (
            <div class="group" key={host.id} data-host-id={host.id}>
              <div class="group-title">{groupTitle(host, users.userOf(host), translate)}</div>
              <div class="rows">
                {rules.map((rule) => {
                  const state = stateOf(states, rule.id);
                  const line = statusLine(state, startErrors.get(rule.id), translate, commandErrorText);
                  const running = isRunning(state);
                  return (
                    <div class="row-card rule" key={rule.id} data-rule-id={rule.id} data-state={state.kind}>
                      <span class="dot" style={{ background: dotColour(state) }} />
                      <div class="card-text">
                        <span class="card-title">{ruleTitle(rule, translate)}</span>
                        <span class="card-detail">{ruleDetail(rule, translate)}</span>
                        {line ? <span class={line.error ? "card-detail error selectable" : "card-detail"}>{line.text}</span> : null}
                      </div>
                      <button
                        type="button"
                        class={running ? "btn small" : "btn small primary"}
                        data-action={running ? "stop" : "start"}
                        onClick={() => (running ? stopRule(rule.id) : void start(host, rule))}
                      >
                        {translate(running ? "Ferma" : "Avvia")}
                      </button>
                      <div class="card-buttons">
                        <button
                          type="button"
                          data-action="edit"
                          title={translate("Modifica")}
                          onClick={() => setEditor({ hostID: host.id, rule: { ...rule }, editing: true, originalHostID: host.id })}
                        >
                          <PencilIcon size={14} />
                        </button>
                        <button
                          type="button"
                          data-action="delete"
                          title={translate("Elimina")}
                          onClick={() => {
                            stopRule(rule.id);
                            update((list) => removeRule(list, host.id, rule.id));
                          }}
                        >
                          <TrashIcon size={14} />
                        </button>
                      </div>
                    </div>
                  );
                })}
              </div>
            </div>
          ))
        )}
        <p class="muted small-note">
          {translate(
            "La porta si apre solo su questo PC (127.0.0.1). Ogni regola usa una sua connessione SSH, con lo stesso login dell'host.",
          )}
        </p>
      </div>
      {editor ? (
        <RuleEditor editor={editor} hosts={hosts} compare={compare} onChange={setEditor} onSave={save} onCancel={() => setEditor(null)} />
      ) : null}
      {asked ? (
        <PromptDialog
          key={asked.prompt.promptId}
          prompt={asked.prompt}
          onDone={(answers) => {
            setAnswered((ids) => new Set(ids).add(asked.prompt.promptId));
            send("forward_answer", { promptId: asked.prompt.promptId, answers });
          }}
        />
      ) : null}
    </div>
  );
}
