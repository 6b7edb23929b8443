// The key ring: every key file of the hosts folder with its lock state, the unlock panel, and the dialogs that
// add, generate, rename and delete keys and change the key-ring password. The ring's state comes only from
// keys_state and "keys-changed"; the commands' answers are not read.
import { useEffect, useRef, useState } from "preact/hooks";
import { useKeyRing } from "../hooks/state";
import { ConfirmDialog, CopyIcon, InputDialog, KeyIcon, LockIcon, Modal, PencilIcon, TrashIcon } from "../kit";
import { callCommand } from "../lib/bridge";
import { open as openDialog } from "../lib/dialog";
import { commandErrorText, translate } from "../lib/translate";
import type { KeyView } from "../lib/types";
import { getCurrentWebview } from "../lib/webview";
import type { Archive } from "../hosts/model";
import { editionText } from "../vault/secrets";

export interface RingKey extends KeyView {
  label: string;
  type: string;
  publicKey: string;
  fingerprint: string;
  unlocked: boolean;
  publicKeyMismatch?: boolean;
}

export function fileName(path: string): string {
  return path.split(/[/\\]/).pop() ?? path;
}

export function keyDetail(key: Pick<RingKey, "type" | "fingerprint">): string {
  const pieces: string[] = [];
  if (key.type && key.type !== "unknown") pieces.push(key.type.toUpperCase());
  if (key.fingerprint) pieces.push(key.fingerprint);
  return pieces.join(" · ");
}

export function ringFlags(keys: readonly Pick<RingKey, "unlocked">[], hasPassword: boolean) {
  const locked = keys.some((key) => !key.unlocked);
  return { locked, addingOpen: !locked && (hasPassword || keys.length === 0) };
}

// The page's clipboard API needs a secure origin, which app:// is not for WebKit: a selected text copied with the
// editing command serves instead.
function copyText(text: string): void {
  if (navigator.clipboard && window.isSecureContext) {
    void navigator.clipboard.writeText(text).catch(() => undefined);
    return;
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  document.execCommand("copy");
  area.remove();
}

const NOT_A_KEY = "Il file non sembra una chiave privata.";

// The text of a key file, or the error to show.
async function readKeyFile(path: string): Promise<{ text: string } | { error: string }> {
  try {
    const text = await callCommand<string>("read_text_file", { path });
    return text.includes("PRIVATE KEY") ? { text } : { error: translate(NOT_A_KEY) };
  } catch (error) {
    return { error: commandErrorText(error) };
  }
}

type Dialog =
  | { kind: "new"; label: string; privateKey: string }
  | { kind: "generate" }
  | { kind: "rename"; key: RingKey }
  | { kind: "delete"; key: RingKey }
  | { kind: "password" };

export interface KeysViewProps {
  archive: Archive;
  ready: boolean;
  // True while the home stands in front with this section: then files dropped on the window come here.
  onScreen: boolean;
}

export function KeysView({ archive, ready, onScreen }: KeysViewProps) {
  const ring = useKeyRing();
  const keys = ring.keys as RingKey[];
  const { locked, addingOpen } = ringFlags(keys, ring.hasPassword);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [unlockText, setUnlockText] = useState("");
  const [wrong, setWrong] = useState(false);
  const [dropping, setDropping] = useState(false);

  const run = async (cmd: string, args: Record<string, unknown>) => {
    setError(null);
    try {
      await callCommand(cmd, args);
    } catch (failure) {
      setError(commandErrorText(failure));
    }
  };

  const hostsUsing = (id: string) => archive.connections.filter((host) => host.keyID === id).length;

  useEffect(() => {
    if (!onScreen) return;
    let stop: (() => void) | undefined;
    let live = true;
    void getCurrentWebview()
      .onDragDropEvent((event) => {
        if (event.type === "enter" || event.type === "over") setDropping(true);
        else setDropping(false);
        if (event.type !== "drop" || event.paths.length === 0) return;
        const path = event.paths[0];
        setError(null);
        void readKeyFile(path).then((read) => {
          if ("error" in read) setError(read.error);
          else setDialog({ kind: "new", label: fileName(path), privateKey: read.text });
        });
      })
      .then((unlisten) => (live ? (stop = unlisten) : unlisten()));
    return () => {
      live = false;
      stop?.();
      setDropping(false);
    };
  }, [onScreen]);

  const unlock = async () => {
    try {
      await callCommand("keys_unlock", { password: unlockText });
      setUnlockText("");
      setWrong(false);
    } catch {
      setWrong(true);
    }
  };

  return (
    <div class="section-view" id="keys-view">
      <div class="section-body">
        <h1>{translate("Chiavi")}</h1>
        <p class="muted">
          {translate(
            "Le chiavi SSH salvate qui si scelgono da più host e sono le stesse su tutti i computer che usano la cartella degli host. Le chiavi private stanno cifrate con la password del portachiavi.",
          )}
        </p>
        {!ready ? <p class="warn-line">{translate("La cartella degli host non è ancora pronta.")}</p> : null}
        <div class="toolbar">
          <button
            type="button"
            class="btn primary"
            id="new-key"
            disabled={!addingOpen}
            onClick={() => setDialog({ kind: "new", label: "", privateKey: "" })}
          >
            {translate("Nuova chiave")}
          </button>
          <button
            type="button"
            class="btn"
            id="generate-key"
            disabled={!addingOpen}
            onClick={() => setDialog({ kind: "generate" })}
          >
            {translate("Genera Ed25519")}
          </button>
          {ring.hasPassword ? (
            <button type="button" class="btn" id="change-key-password" disabled={locked} onClick={() => setDialog({ kind: "password" })}>
              {translate("Cambia password")}
            </button>
          ) : null}
          <div class="spacer" />
          <span class="muted">{translate("%lld chiavi", keys.length)}</span>
        </div>
        {locked ? (
          <div class="panel" id="unlock-panel">
            <h3>
              <LockIcon size={16} />
              {ring.hasPassword
                ? translate("Alcune chiavi sono bloccate: la password non corrisponde.")
                : translate("Le chiavi sono bloccate su questo computer.")}
            </h3>
            <p class="muted">
              {translate("Inserisci la password del portachiavi (la chiede una volta sola per computer).")}
            </p>
            <form
              class="inline-form"
              onSubmit={(event) => {
                event.preventDefault();
                if (unlockText !== "") void unlock();
              }}
            >
              <input
                class="field"
                type="password"
                id="unlock-password"
                placeholder={translate("Password del portachiavi")}
                value={unlockText}
                onInput={(event) => setUnlockText(event.currentTarget.value)}
              />
              <button type="submit" class="btn primary" disabled={unlockText === ""}>
                {translate("Sblocca")}
              </button>
            </form>
            {wrong ? <p class="error">{translate("Password errata.")}</p> : null}
          </div>
        ) : null}
        {error ? <p class="error selectable" id="keys-error">{error}</p> : null}
        {keys.length === 0 ? (
          <div class={dropping ? "empty-panel dropping" : "empty-panel"}>
            <KeyIcon size={36} />
            <h3>{translate("Nessuna chiave")}</h3>
            <p>{translate("Aggiungi una chiave o trascina qui un file di chiave privata.")}</p>
          </div>
        ) : (
          <div class={dropping ? "rows dropping" : "rows"} id="key-list">
            {keys.map((key) => {
              const count = hostsUsing(key.id);
              return (
                <div class="row-card" key={key.id} data-key-id={key.id}>
                  <span class="card-icon">{key.unlocked ? <KeyIcon size={18} /> : <LockIcon size={18} />}</span>
                  <div class="card-text">
                    <div class="card-title">{key.label}</div>
                    <div class="card-detail selectable">{keyDetail(key)}</div>
                    {count > 0 ? <div class="card-detail">{translate("%lld host", count)}</div> : null}
                    {key.publicKeyMismatch ? (
                      <div class="card-detail error" data-mismatch="1">
                        {translate("La chiave pubblica salvata non corrisponde alla chiave privata.")}
                      </div>
                    ) : null}
                  </div>
                  {!key.unlocked ? <span class="badge-warn">{translate("Bloccata")}</span> : null}
                  <button
                    type="button"
                    class="icon-btn"
                    title={translate("Copia la chiave pubblica")}
                    disabled={!key.publicKey}
                    onClick={() => copyText(key.publicKey)}
                  >
                    <CopyIcon size={15} />
                  </button>
                  <button type="button" class="icon-btn" title={translate("Rinomina")} onClick={() => setDialog({ kind: "rename", key })}>
                    <PencilIcon size={15} />
                  </button>
                  <button type="button" class="icon-btn" title={translate("Elimina")} onClick={() => setDialog({ kind: "delete", key })}>
                    <TrashIcon size={15} />
                  </button>
                </div>
              );
            })}
          </div>
        )}
        <p class="small-note muted">
          {editionText(
            "Password e passphrase dei singoli host restano in Gestione credenziali di ogni computer; qui viaggiano solo le chiavi, cifrate.",
            "Password e passphrase dei singoli host restano nel file cifrato dei segreti della versione portable; qui viaggiano solo le chiavi, cifrate.",
          )}
        </p>
      </div>
      {dialog?.kind === "new" ? (
        <NewKeyDialog
          label={dialog.label}
          privateKey={dialog.privateKey}
          needsPassword={!ring.hasPassword}
          onClose={() => setDialog(null)}
        />
      ) : null}
      {dialog?.kind === "generate" ? (
        <GenerateKeyDialog needsPassword={!ring.hasPassword} onClose={() => setDialog(null)} onError={setError} />
      ) : null}
      {dialog?.kind === "rename" ? (
        <InputDialog
          title={translate("Rinomina chiave")}
          initial={dialog.key.label}
          placeholder={translate("Etichetta")}
          confirm={translate("Rinomina")}
          onCancel={() => setDialog(null)}
          onConfirm={(label) => {
            const id = dialog.key.id;
            setDialog(null);
            void run("keys_rename", { id, label });
          }}
        />
      ) : null}
      {dialog?.kind === "delete" ? (
        <ConfirmDialog
          title={translate("Eliminare “%@”?", dialog.key.label)}
          message={
            hostsUsing(dialog.key.id) === 0
              ? translate("Il file va nel Cestino e la chiave sparisce da tutti i computer.")
              : translate(
                  "La usano %lld host, che resteranno senza chiave. Il file va nel Cestino e la chiave sparisce da tutti i computer.",
                  hostsUsing(dialog.key.id),
                )
          }
          confirm={translate("Elimina")}
          onCancel={() => setDialog(null)}
          onConfirm={() => {
            const id = dialog.key.id;
            setDialog(null);
            void run("keys_delete", { id });
          }}
        />
      ) : null}
      {dialog?.kind === "password" ? <ChangeKeyPasswordDialog onClose={() => setDialog(null)} /> : null}
    </div>
  );
}

// The key-ring password asked with a new key or a generated key when the ring has none yet.
function RingPasswordSection(props: {
  password: string;
  repeat: string;
  onPassword(text: string): void;
  onRepeat(text: string): void;
}) {
  return (
    <fieldset class="form-section">
      <legend>{translate("Password del portachiavi")}</legend>
      <PasswordPair {...props} />
      <p class="form-note">
        {translate(
          "Cifra le chiavi nella cartella sincronizzata. Ogni computer te la chiede una volta. Se la perdi le chiavi non si recuperano.",
        )}
      </p>
    </fieldset>
  );
}

function PasswordPair({
  password,
  repeat,
  onPassword,
  onRepeat,
  focus,
}: {
  password: string;
  repeat: string;
  onPassword(text: string): void;
  onRepeat(text: string): void;
  focus?: boolean;
}) {
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (focus) first.current?.focus();
  }, []);
  return (
    <>
      <input
        ref={first}
        class="field"
        type="password"
        id="key-password"
        placeholder={translate("Nuova password")}
        value={password}
        onInput={(event) => onPassword(event.currentTarget.value)}
      />
      <input
        class="field"
        type="password"
        id="key-password-repeat"
        placeholder={translate("Ripeti la password")}
        value={repeat}
        onInput={(event) => onRepeat(event.currentTarget.value)}
      />
    </>
  );
}

function NewKeyDialog({
  label: initialLabel,
  privateKey: initialKey,
  needsPassword,
  onClose,
}: {
  label: string;
  privateKey: string;
  needsPassword: boolean;
  onClose(): void;
}) {
  const [label, setLabel] = useState(initialLabel);
  const [privateKey, setPrivateKey] = useState(initialKey);
  const [publicKey, setPublicKey] = useState("");
  const [passphrase, setPassphrase] = useState("");
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const labelField = useRef<HTMLInputElement>(null);
  useEffect(() => labelField.current?.focus(), []);

  const canSave =
    privateKey.trim() !== "" && !running && (!needsPassword || (password !== "" && password === repeat));

  const importFile = async () => {
    const path = (await openDialog({}).catch(() => null)) as string | null;
    if (!path) return;
    const read = await readKeyFile(path);
    if ("error" in read) {
      setError(read.error);
      return;
    }
    setError(null);
    setPrivateKey(read.text);
    setLabel((current) => (current === "" ? fileName(path) : current));
  };

  const saveKey = async () => {
    setRunning(true);
    setError(null);
    try {
      if (needsPassword) await callCommand("keys_set_password", { password });
      await callCommand("keys_add", { label, privateKey, passphrase, publicKey, untitled: translate("Senza nome") });
      onClose();
    } catch (failure) {
      setError(commandErrorText(failure));
      setRunning(false);
    }
  };

  return (
    <Modal onCancel={onClose} width={520}>
      <h2>{translate("Nuova chiave")}</h2>
      <form
        class="form-stack"
        id="new-key-form"
        onSubmit={(event) => {
          event.preventDefault();
          if (canSave) void saveKey();
        }}
      >
        <label class="prompt-field">
          {translate("Etichetta")}
          <input ref={labelField} class="field" id="new-key-label" value={label} onInput={(e) => setLabel(e.currentTarget.value)} />
        </label>
        <label class="prompt-field">
          {translate("Chiave privata")}
          <textarea
            class="field mono"
            id="new-key-private"
            rows={6}
            spellcheck={false}
            value={privateKey}
            onInput={(e) => setPrivateKey(e.currentTarget.value)}
          />
        </label>
        <div class="inline-form">
          <button type="button" class="btn small" onClick={() => void importFile()}>
            {translate("Importa da file…")}
          </button>
          <span class="small-note muted">{translate("o trascina un file nella sezione Chiavi")}</span>
        </div>
        <label class="prompt-field">
          {translate("Chiave pubblica (opzionale)")}
          <textarea class="field mono" rows={2} spellcheck={false} value={publicKey} onInput={(e) => setPublicKey(e.currentTarget.value)} />
        </label>
        <label class="prompt-field">
          {translate("Passphrase della chiave (opzionale)")}
          <input class="field" type="password" value={passphrase} onInput={(e) => setPassphrase(e.currentTarget.value)} />
        </label>
        {needsPassword ? (
          <RingPasswordSection password={password} repeat={repeat} onPassword={setPassword} onRepeat={setRepeat} />
        ) : null}
        {error ? <p class="error selectable">{error}</p> : null}
        <div class="modal-actions">
          <button type="button" class="btn" onClick={onClose}>
            {translate("Annulla")}
          </button>
          <button type="submit" class="btn primary" id="new-key-save" disabled={!canSave}>
            {translate("Salva")}
          </button>
        </div>
      </form>
    </Modal>
  );
}

// A new Ed25519 key. On a ring without a password (only an empty one: a locked ring cannot add) the password
// is set first, so a first key needs no key file.
function GenerateKeyDialog({
  needsPassword,
  onClose,
  onError,
}: {
  needsPassword: boolean;
  onClose(): void;
  onError(text: string | null): void;
}) {
  const [label, setLabel] = useState("");
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const canGenerate = !running && (!needsPassword || (password !== "" && password === repeat));

  const generate = async () => {
    if (!needsPassword) {
      onClose();
      onError(null);
      try {
        await callCommand("keys_generate", { label, untitled: translate("Senza nome") });
      } catch (failure) {
        onError(commandErrorText(failure));
      }
      return;
    }
    setRunning(true);
    setError(null);
    try {
      await callCommand("keys_set_password", { password });
      await callCommand("keys_generate", { label, untitled: translate("Senza nome") });
      onClose();
    } catch (failure) {
      setError(commandErrorText(failure));
      setRunning(false);
    }
  };

  return (
    <Modal onCancel={onClose}>
      <h2>{translate("Genera chiave Ed25519")}</h2>
      <p class="muted">
        {translate("Crea una nuova chiave e la salva cifrata nel portachiavi. Poi copia la chiave pubblica sul server.")}
      </p>
      <form
        class="form-stack"
        id="generate-form"
        onSubmit={(event) => {
          event.preventDefault();
          if (canGenerate) void generate();
        }}
      >
        <input
          ref={field}
          class="field"
          id="generate-label"
          placeholder={translate("Etichetta")}
          value={label}
          onInput={(e) => setLabel(e.currentTarget.value)}
        />
        {needsPassword ? (
          <RingPasswordSection password={password} repeat={repeat} onPassword={setPassword} onRepeat={setRepeat} />
        ) : null}
        {error ? <p class="error selectable">{error}</p> : null}
        <div class="modal-actions">
          <button type="button" class="btn" onClick={onClose}>
            {translate("Annulla")}
          </button>
          <button type="submit" class="btn primary" id="generate-save" disabled={!canGenerate}>
            {translate("Genera")}
          </button>
        </div>
      </form>
    </Modal>
  );
}

function ChangeKeyPasswordDialog({ onClose }: { onClose(): void }) {
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const canChange = password !== "" && password === repeat && !running;
  return (
    <Modal onCancel={onClose}>
      <h2>{translate("Cambia password del portachiavi")}</h2>
      <form
        class="form-stack"
        onSubmit={async (event) => {
          event.preventDefault();
          if (!canChange) return;
          setRunning(true);
          setError(null);
          try {
            await callCommand("keys_change_password", { password });
            onClose();
          } catch (failure) {
            setError(commandErrorText(failure));
            setRunning(false);
          }
        }}
      >
        <PasswordPair password={password} repeat={repeat} onPassword={setPassword} onRepeat={setRepeat} focus />
        <p class="form-note">
          {translate("Le chiavi vengono cifrate di nuovo. Gli altri computer dovranno inserire la nuova password.")}
        </p>
        {error ? <p class="error selectable">{error}</p> : null}
        <div class="modal-actions">
          <button type="button" class="btn" onClick={onClose}>
            {translate("Annulla")}
          </button>
          <button type="submit" class="btn primary" disabled={!canChange}>
            {translate("Cambia")}
          </button>
        </div>
      </form>
    </Modal>
  );
}
