// The connection editor: one host record, every edit handed to the owner at once (there is no save button),
// secrets written to the secret store under the host's id, and the connection test.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { useKeyRing, useSnippets, useUserResolver } from "../hooks/state";
import { Modal, PortField } from "../kit";
import { callCommand } from "../lib/bridge";
import { open as openDialog } from "../lib/dialog";
import { commandErrorText, translate } from "../lib/translate";
import type { AuthKind, Connection } from "../lib/types";
import { snippetTitle } from "../lib/users";
import { confirmUser, editionText, importKeyFile, secretGet, secretSet } from "../vault/secrets";
import {
  environmentOf,
  proxyOf,
  readAddress,
  readTags,
  shownAddress,
  tagsText,
  withEnvironment,
  withKey,
  withProxyKind,
  type EnvVar,
} from "./record";

export interface ConnectionEditorProps {
  connection: Connection;
  hosts: readonly Connection[];
  onChange(next: Connection): void;
  onClose(): void;
}

const methods: [AuthKind, string][] = [
  ["password", "Password"],
  ["keyboardInteractive", "Keyboard-interactive"],
  ["privateKey", "Chiave privata"],
  ["agent", "ssh-agent"],
];

const themes: [string, string][] = [
  ["solarizedDark", "Solarized Dark"],
  ["dracula", "Dracula"],
  ["nord", "Nord"],
  ["light", translate("Chiaro")],
];

type TestResult = { tone: "ok" | "warn" | "error"; text: string } | null;

type TestAnswer = { kind: "ok"; detail: string } | { kind: "needsInput" } | { kind: "failed"; message: unknown };

export function testResult(answer: TestAnswer): TestResult {
  if (answer.kind === "ok") return { tone: "ok", text: translate("Connessione riuscita: %@", answer.detail) };
  if (answer.kind === "needsInput")
    return {
      tone: "warn",
      text: translate(
        "Il server richiede risposte interattive (per esempio un codice monouso): è raggiungibile, ma l'accesso non si può verificare qui.",
      ),
    };
  return { tone: "error", text: translate("Test non riuscito: %@", commandErrorText(answer.message)) };
}

function Row({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <div class="form-row">
      <span class="form-label">{label}</span>
      <div class="form-value">{children}</div>
    </div>
  );
}

function Group({ title, children }: { title: string; children: ComponentChildren }) {
  return (
    <div class="form-group">
      <h3>{title}</h3>
      <div class="form-box">{children}</div>
    </div>
  );
}

// A host name or address: written without the blanks around it, shown as typed.
function AddressField(props: { id: string; address: string; placeholder?: string; onAddress(address: string): void }) {
  const [typed, setTyped] = useState<string | null>(null);
  return (
    <input
      class="field"
      id={props.id}
      spellcheck={false}
      value={shownAddress(typed, props.address)}
      placeholder={props.placeholder}
      onInput={(e) => {
        const text = e.currentTarget.value;
        setTyped(text);
        props.onAddress(readAddress(text));
      }}
    />
  );
}

export function ConnectionEditor({ connection, hosts, onChange, onClose }: ConnectionEditorProps) {
  const users = useUserResolver();
  const ring = useKeyRing();
  const snippets = useSnippets();
  // Every edit starts from the latest record, not from the one of an earlier render.
  const latest = useRef(connection);
  latest.current = connection;
  const record = connection;
  const edit = (key: string, value: unknown) => onChange(withKey(latest.current, key, value));
  const editWith = (change: (r: Connection) => Connection) => onChange(change(latest.current));

  const [tags, setTags] = useState(() => tagsText(record));
  const [password, setPassword] = useState("");
  const [passphrase, setPassphrase] = useState("");
  const [importError, setImportError] = useState<string | null>(null);
  const [protectError, setProtectError] = useState<string | null>(null);
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<TestResult>(null);
  const nameField = useRef<HTMLInputElement>(null);
  // The name takes the focus selected, as a desktop dialog's first field does: typing replaces it (a new host's
  // "Nuova connessione" first of all).
  useEffect(() => {
    nameField.current?.focus();
    nameField.current?.select();
  }, []);

  const protectedHost = record.requireBiometrics === true;
  const auth = record.auth;
  // Edits of each secret field so far: a stored secret that answers after the user began typing is older than
  // what was typed (and written), so it never replaces it.
  const secretEdits = useRef({ password: 0, passphrase: 0 });
  useEffect(() => {
    if (protectedHost) return;
    let live = true;
    const kind = auth === "privateKey" ? "passphrase" : auth === "agent" ? null : "password";
    if (!kind) return;
    const edits = secretEdits.current[kind];
    secretGet(kind, record.id).then(
      (value) => {
        if (!live || secretEdits.current[kind] !== edits) return;
        if (kind === "password") setPassword(value ?? "");
        else setPassphrase(value ?? "");
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [record.id, auth]);

  const secretPlaceholder = protectedHost
    ? editionText(
        "Protetta da Windows Hello: scrivi per cambiarla",
        "Protetta dalla password principale: scrivi per cambiarla",
      )
    : undefined;

  const writeSecret = (kind: "password" | "passphrase", value: string) => {
    secretEdits.current[kind] += 1;
    if (kind === "password") setPassword(value);
    else setPassphrase(value);
    void secretSet(kind, record.id, value).catch(() => undefined);
  };

  const importKey = async () => {
    setImportError(null);
    const path = (await openDialog({}).catch(() => null)) as string | null;
    if (!path) return;
    const answer = await importKeyFile(record.id, path);
    if ("error" in answer) setImportError(answer.error);
    else edit("keyPath", answer.name);
  };

  const toggleProtection = async (on: boolean) => {
    setProtectError(null);
    if (on) {
      edit("requireBiometrics", true);
      return;
    }
    const refusal = await confirmUser(translate("Disattivare la protezione di %@", latest.current.name));
    if (refusal !== null) setProtectError(refusal);
    else edit("requireBiometrics", false);
  };

  const userShown = users.userOf(record);
  const canTest = !testing && record.host !== "" && userShown !== "";
  const runTest = async () => {
    setTesting(true);
    setResult(null);
    try {
      const current = latest.current;
      if (current.requireBiometrics) {
        const refusal = await confirmUser(translate("Connettersi a %@", current.name));
        if (refusal !== null) {
          setResult({ tone: "error", text: translate("Test non riuscito: %@", refusal) });
          return;
        }
      }
      setResult(testResult(await callCommand<TestAnswer>("connection_test", { connection: current })));
    } catch {
      // A refused call leaves no result.
    } finally {
      setTesting(false);
    }
  };

  const keyID = typeof record.keyID === "string" ? record.keyID : "";
  const jumpHostID = typeof record.jumpHostID === "string" ? record.jumpHostID : "";
  const snippetID = typeof record.startupSnippetID === "string" ? record.startupSnippetID : "";
  const proxy = proxyOf(record);
  const environment = environmentOf(record);
  const setEnvironment = (change: (list: EnvVar[]) => EnvVar[]) =>
    editWith((r) => withEnvironment(r, change(environmentOf(r))));
  const ringKeys = ring.keys as { id: string; label?: string }[];
  const jumpCandidates = hosts.filter((host) => host.id !== record.id);
  const userPlaceholder = users.mode === "ask" ? translate("Chiedi alla connessione") : users.userOf({ ...record, username: "" });

  return (
    <Modal onCancel={onClose} width={560}>
      <div class="form-header">
        <h2>{translate("Modifica host")}</h2>
        <button type="button" class="btn primary" id="editor-done" onClick={onClose}>
          {translate("Fine")}
        </button>
      </div>
      <div class="form" id="connection-editor" style={{ maxHeight: "70vh" }}>
        <Group title={translate("Generale")}>
          <Row label={translate("Nome")}>
            <input ref={nameField} class="field" id="editor-name" value={record.name} onInput={(e) => edit("name", e.currentTarget.value)} />
          </Row>
          <Row label={translate("Cartella")}>
            <input
              class="field"
              id="editor-folder"
              value={record.folder ?? ""}
              placeholder={translate("Opzionale, es. Lavoro/Clienti")}
              onInput={(e) => edit("folder", e.currentTarget.value)}
            />
          </Row>
          <Row label={translate("Tag")}>
            <input
              class="field"
              value={tags}
              placeholder={translate("Opzionale, separati da virgola")}
              onInput={(e) => {
                setTags(e.currentTarget.value);
                edit("tags", readTags(e.currentTarget.value));
              }}
            />
          </Row>
        </Group>

        <Group title={translate("Server")}>
          <Row label={translate("Host")}>
            <AddressField
              id="editor-host"
              address={record.host}
              placeholder={translate("esempio.com o 192.168.1.10")}
              onAddress={(host) => edit("host", host)}
            />
          </Row>
          <Row label={translate("Porta")}>
            <PortField id="editor-port" port={record.port} onPort={(port) => edit("port", port)} />
          </Row>
          <Row label={translate("Utente")}>
            <input
              class="field"
              id="editor-user"
              spellcheck={false}
              value={record.username}
              placeholder={userPlaceholder}
              onInput={(e) => edit("username", e.currentTarget.value)}
            />
          </Row>
        </Group>

        <Group title={translate("Autenticazione")}>
          <Row label={translate("Metodo")}>
            <select class="field" id="editor-auth" value={auth} onChange={(e) => edit("auth", e.currentTarget.value)}>
              {methods.map(([value, label]) => (
                <option key={value} value={value}>
                  {translate(label)}
                </option>
              ))}
            </select>
          </Row>
          {auth === "password" || auth === "keyboardInteractive" ? (
            <>
              <Row label={translate(auth === "password" ? "Password" : "Password (opzionale)")}>
                <input
                  class="field"
                  type="password"
                  id="editor-password"
                  autoComplete="off"
                  value={password}
                  placeholder={secretPlaceholder}
                  onInput={(e) => writeSecret("password", e.currentTarget.value)}
                />
              </Row>
              <p class="form-note">
                {auth === "password"
                  ? translate("Se il server non accetta il metodo password ma solo keyboard-interactive, viene usata la stessa password.")
                  : translate("Le domande del server (password, codici OTP...) compaiono al momento della connessione.")}
              </p>
            </>
          ) : null}
          {auth === "privateKey" ? (
            <>
              <Row label={translate("Chiave")}>
                <select class="field" id="editor-key" value={keyID} onChange={(e) => edit("keyID", e.currentTarget.value || undefined)}>
                  <option value="">{translate("Solo per questo host")}</option>
                  {ringKeys.map((key) => (
                    <option key={key.id} value={key.id}>
                      {key.label || translate("Senza nome")}
                    </option>
                  ))}
                  {keyID !== "" && !ringKeys.some((key) => key.id === keyID) ? (
                    <option value={keyID}>{translate("Chiave non trovata")}</option>
                  ) : null}
                </select>
              </Row>
              {keyID !== "" ? (
                <p class="form-note">{translate("Usa una chiave del portachiavi (sezione Chiavi). Resta la stessa su tutti i computer.")}</p>
              ) : (
                <>
                  <div class="inline-form">
                    <span class="muted" style={{ flex: 1 }}>
                      {record.keyPath ? translate("Chiave importata: %@", record.keyPath) : translate("Nessuna chiave importata")}
                    </span>
                    <button type="button" class="btn small" onClick={() => void importKey()}>
                      {record.keyPath ? translate("Sostituisci…") : translate("Importa…")}
                    </button>
                    {record.keyPath ? (
                      <button
                        type="button"
                        class="btn small"
                        onClick={() => {
                          void secretSet("privateKey", record.id, "").catch(() => undefined);
                          edit("keyPath", "");
                        }}
                      >
                        {translate("Rimuovi")}
                      </button>
                    ) : null}
                  </div>
                  <Row label={translate("Passphrase (opzionale)")}>
                    <input
                      class="field"
                      type="password"
                      id="editor-passphrase"
                      autoComplete="off"
                      value={passphrase}
                      placeholder={secretPlaceholder}
                      onInput={(e) => writeSecret("passphrase", e.currentTarget.value)}
                    />
                  </Row>
                  <p class="form-note">
                    {editionText(
                      "La chiave (RSA, ECDSA, Ed25519) viene copiata in Gestione credenziali, non nel file .ortivane. Se la passphrase manca, te la chiede.",
                      "La chiave (RSA, ECDSA, Ed25519) viene copiata nel file cifrato dei segreti, non nel file .ortivane. Se la passphrase manca, te la chiede.",
                    )}
                  </p>
                  {importError ? <p class="form-note error selectable">{importError}</p> : null}
                </>
              )}
            </>
          ) : null}
          {auth === "agent" ? <p class="form-note">{translate("Usa le identità caricate nell'agente SSH.")}</p> : null}
        </Group>

        <Group title={translate("Testa connessione")}>
          <div class="inline-form">
            <button type="button" class="btn" id="editor-test" disabled={!canTest} onClick={() => void runTest()}>
              {translate("Testa connessione")}
            </button>
            {testing ? <span class="muted">{translate("Test in corso…")}</span> : null}
          </div>
          {record.host === "" || userShown === "" ? (
            <p class="form-note">{translate("Compila host e utente per provare.")}</p>
          ) : null}
          {result ? (
            <p class={`form-note ${result.tone} selectable`} id="editor-test-result" data-tone={result.tone}>
              {result.text}
            </p>
          ) : null}
        </Group>

        <Group title={translate("Terminale")}>
          <Row label={translate("Tasto Backspace")}>
            <select class="field" value={record.backspace === "ctrlH" ? "ctrlH" : ""} onChange={(e) => edit("backspace", e.currentTarget.value || undefined)}>
              <option value="">{translate("Predefinito")}</option>
              <option value="ctrlH">Ctrl-H</option>
            </select>
          </Row>
          <Row label={translate("Tema")}>
            <select
              class="field"
              value={typeof record.terminalTheme === "string" ? record.terminalTheme : ""}
              onChange={(e) => edit("terminalTheme", e.currentTarget.value || undefined)}
            >
              <option value="">{translate("Predefinito")}</option>
              {themes.map(([value, label]) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </select>
          </Row>
          <label class="toggle-row">
            <span>{translate("Chiedi la codifica UTF-8 al server")}</span>
            <input
              type="checkbox"
              class="switch"
              checked={record.utf8 === true}
              onChange={(e) => edit("utf8", e.currentTarget.checked ? true : undefined)}
            />
          </label>
          <Row label={translate("Snippet all'avvio")}>
            <select class="field" value={snippetID} onChange={(e) => edit("startupSnippetID", e.currentTarget.value || undefined)}>
              <option value="">{translate("Nessuno")}</option>
              {snippets.map((snippet) => (
                <option key={snippet.id} value={snippet.id}>
                  {snippetTitle(snippet, translate("Senza nome"))}
                </option>
              ))}
              {snippetID !== "" && !snippets.some((s) => s.id === snippetID) ? (
                <option value={snippetID}>{translate("Snippet non trovato")}</option>
              ) : null}
            </select>
          </Row>
          {environment.map((entry, index) => (
            <div class="form-row env-row" key={index}>
              <input
                class="field env-name"
                spellcheck={false}
                placeholder={translate("Variabile")}
                value={entry.name}
                onInput={(e) => {
                  const name = e.currentTarget.value;
                  setEnvironment((list) => list.map((item, i) => (i === index ? { ...item, name } : item)));
                }}
              />
              <span>=</span>
              <input
                class="field"
                spellcheck={false}
                placeholder={translate("Valore")}
                value={entry.value}
                onInput={(e) => {
                  const value = e.currentTarget.value;
                  setEnvironment((list) => list.map((item, i) => (i === index ? { ...item, value } : item)));
                }}
              />
              <button
                type="button"
                class="icon-btn"
                title={translate("Rimuovi")}
                onClick={() => setEnvironment((list) => list.filter((_, i) => i !== index))}
              >
                −
              </button>
            </div>
          ))}
          <div class="inline-form">
            <button type="button" class="btn small" onClick={() => setEnvironment((list) => [...list, { name: "", value: "" }])}>
              {"+ "}
              {translate("Aggiungi variabile d'ambiente")}
            </button>
          </div>
          <p class="form-note">
            {translate(
              "Le variabili e la codifica sono richieste al server prima della shell: molti server le accettano solo se configurati (AcceptEnv).",
            )}
          </p>
        </Group>

        <Group title={translate("Percorso di connessione")}>
          <Row label={translate("Host intermedio")}>
            <select class="field" value={jumpHostID} onChange={(e) => edit("jumpHostID", e.currentTarget.value || undefined)}>
              <option value="">{translate("Nessuno (connessione diretta)")}</option>
              {jumpCandidates.map((host) => (
                <option key={host.id} value={host.id}>
                  {host.name || translate("Senza nome")}
                </option>
              ))}
              {jumpHostID !== "" && !jumpCandidates.some((h) => h.id === jumpHostID) ? (
                <option value={jumpHostID}>{translate("Host non trovato")}</option>
              ) : null}
            </select>
          </Row>
          {jumpHostID !== "" ? (
            <p class="form-note">
              {translate(
                "La connessione passa dall'host intermedio (come ProxyJump). Con un host intermedio il proxy qui sotto non si usa.",
              )}
            </p>
          ) : (
            <>
              <Row label={translate("Proxy")}>
                <select
                  class="field"
                  value={proxy?.kind ?? ""}
                  onChange={(e) => editWith((r) => withProxyKind(r, e.currentTarget.value as "" | "socks5" | "http"))}
                >
                  <option value="">{translate("Nessuno")}</option>
                  <option value="socks5">SOCKS5</option>
                  <option value="http">HTTP CONNECT</option>
                </select>
              </Row>
              {proxy ? (
                <>
                  <Row label={translate("Host del proxy")}>
                    <AddressField
                      id="editor-proxy-host"
                      address={proxy.host}
                      onAddress={(host) => editWith((r) => withKey(r, "proxy", { ...proxyOf(r)!, host }))}
                    />
                  </Row>
                  <Row label={translate("Porta del proxy")}>
                    {/* Shown only while there is a proxy: a new one's field starts at its kind's port. */}
                    <PortField
                      id="editor-proxy-port"
                      port={proxy.port}
                      onPort={(port) => editWith((r) => withKey(r, "proxy", { ...proxyOf(r)!, port }))}
                    />
                  </Row>
                  <p class="form-note">{translate("Proxy senza autenticazione.")}</p>
                </>
              ) : null}
            </>
          )}
        </Group>

        <Group title={translate("Sicurezza")}>
          <label class="toggle-row">
            <span>
              {editionText("Richiedi Windows Hello per connettersi", "Richiedi la password principale per connettersi")}
            </span>
            <input
              type="checkbox"
              class="switch"
              id="editor-protect"
              checked={protectedHost}
              onChange={(e) => {
                const on = e.currentTarget.checked;
                // The switch follows the record, not the click, until the confirmation answers.
                e.currentTarget.checked = protectedHost;
                void toggleProtection(on);
              }}
            />
          </label>
          <p class="form-note">
            {editionText(
              "Prima di usare password, chiavi e passphrase salvate (terminale e SFTP) Windows chiede Windows Hello (volto, impronta o PIN).",
              "Prima di usare password, chiavi e passphrase salvate (terminale e SFTP) Ortivane chiede la password principale.",
            )}
          </p>
          {protectError ? <p class="form-note error selectable">{protectError}</p> : null}
        </Group>

        <Group title={translate("Note")}>
          <textarea class="field notes" value={record.notes ?? ""} onInput={(e) => edit("notes", e.currentTarget.value)} />
        </Group>
      </div>
    </Modal>
  );
}
