// The portable edition keeps the whole window behind its master password: create the secrets file, unlock it,
// or start again with an empty one. The installed edition, and a window opened once the secrets are unlocked,
// go straight to the content.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { ConfirmDialog, Modal } from "../kit";
import { callCommand } from "../lib/bridge";
import { currentPortableInfo } from "../lib/portable";
import { commandErrorText, translate } from "../lib/translate";
import { exitProgram } from "../updates/updater";
import { setMasterPasswordOpener, type MasterPasswordRequest } from "./secrets";

type GateState = "installed" | "new" | "locked" | "unlocked";

function gateState(state: string): GateState {
  if (state === "installed" || state === "new" || state === "unlocked") return state;
  return "locked";
}

// True when the gate shows the window's root from its first render (nothing to create or unlock).
export function rootShownAtOnce(): boolean {
  const state = gateState(currentPortableInfo.state);
  return state === "installed" || state === "unlocked";
}

const ignore = () => {};

export interface VaultGateProps {
  children?: ComponentChildren;
  // Runs after the first render, once the gate's own listeners stand.
  onMounted?: () => void;
}

export function VaultGate({ children, onMounted }: VaultGateProps) {
  // The state is read once; the gate never goes back to a locked screen while the window lives.
  const [state, setState] = useState<GateState>(() => gateState(currentPortableInfo.state));
  const [screen, setScreen] = useState<"unlock" | "reset">("unlock");
  useEffect(() => onMounted?.(), []);

  const unlocked = () => {
    currentPortableInfo.state = "unlocked";
    setState("unlocked");
  };

  if (state === "installed") return <>{children}</>;
  if (state === "unlocked") {
    return (
      <>
        {children}
        <MasterPasswordDialog />
      </>
    );
  }
  return (
    <div class="app vault-screen" id="vault">
      {state === "new" || screen === "reset" ? (
        <CreateScreen reset={state !== "new"} onDone={unlocked} onBack={() => setScreen("unlock")} />
      ) : (
        <UnlockScreen onDone={unlocked} onReset={() => setScreen("reset")} />
      )}
    </div>
  );
}

function quit() {
  exitProgram(0).catch(() => {});
}

export interface NewPasswordFieldsProps {
  password: string;
  repeat: string;
  onPassword: (text: string) => void;
  onRepeat: (text: string) => void;
  disabled?: boolean;
  autoFocus?: boolean;
}

export function NewPasswordFields({ password, repeat, onPassword, onRepeat, disabled, autoFocus }: NewPasswordFieldsProps) {
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (autoFocus) first.current?.focus();
  }, []);
  return (
    <>
      <input
        ref={first}
        class="field"
        type="password"
        id="new-password"
        autoComplete="new-password"
        placeholder={translate("Nuova password")}
        value={password}
        disabled={disabled}
        onInput={(event) => onPassword(event.currentTarget.value)}
      />
      <input
        class="field"
        type="password"
        id="repeat-password"
        autoComplete="new-password"
        placeholder={translate("Ripeti la password")}
        value={repeat}
        disabled={disabled}
        onInput={(event) => onRepeat(event.currentTarget.value)}
      />
      {repeat !== "" && repeat !== password ? <p class="form-note error">{translate("Le password non coincidono.")}</p> : null}
    </>
  );
}

function CreateScreen({ reset, onDone, onBack }: { reset: boolean; onDone: () => void; onBack: () => void }) {
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const ready = password !== "" && password === repeat && !running;
  const submit = async () => {
    if (!ready) return;
    setRunning(true);
    setError(null);
    try {
      await callCommand(reset ? "portable_reset" : "portable_create", { password });
      onDone();
    } catch (failure) {
      setError(commandErrorText(failure));
      setRunning(false);
    }
  };
  return (
    <Modal onCancel={ignore} width={460}>
      <form
        id="vault-create"
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <h2>{reset ? translate("Nuovo file dei segreti") : translate("Ortivane portable")}</h2>
        <p class="muted">
          {translate(
            "Scegli la password principale: cifra password, chiavi e passphrase nel file %@, accanto al programma.",
            currentPortableInfo.secretsFile ?? "",
          )}
        </p>
        <div class="form-stack">
          <NewPasswordFields password={password} repeat={repeat} onPassword={setPassword} onRepeat={setRepeat} disabled={running} autoFocus />
          {error !== null ? <p class="form-note error selectable">{error}</p> : null}
          <p class="form-note">
            {translate(
              "Ortivane la chiede a ogni avvio. Se la perdi i segreti non si recuperano: host e chiavi del portachiavi restano, password e chiavi dei singoli host vanno inserite di nuovo.",
            )}
          </p>
        </div>
        <div class="modal-actions">
          <button type="button" class="btn" onClick={reset ? onBack : quit} disabled={running && reset}>
            {reset ? translate("Indietro") : translate("Esci")}
          </button>
          <button type="submit" class="btn primary" disabled={!ready}>
            {running ? translate("Cifratura…") : translate("Continua")}
          </button>
        </div>
      </form>
    </Modal>
  );
}

function UnlockScreen({ onDone, onReset }: { onDone: () => void; onReset: () => void }) {
  const [password, setPassword] = useState("");
  const [running, setRunning] = useState(false);
  const [wrong, setWrong] = useState(false);
  const [asking, setAsking] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const submit = async () => {
    if (password === "" || running) return;
    setRunning(true);
    try {
      const ok = await callCommand<boolean>("portable_unlock", { password });
      if (ok === true) {
        onDone();
        return;
      }
      setWrong(true);
    } catch (failure) {
      // Not a wrong password: the reason is shown as it is.
      setWrong(false);
      setFailure(commandErrorText(failure));
    }
    setRunning(false);
  };
  const [failure, setFailure] = useState<string | null>(null);
  if (asking) {
    return (
      <ConfirmDialog
        title={translate("Ricominciare con un file dei segreti vuoto?")}
        message={translate(
          "Il file attuale non si cancella: viene rinominato con la data e si può riaprire se ritrovi la password. Host e chiavi del portachiavi restano; password e chiavi dei singoli host vanno inserite di nuovo.",
        )}
        confirm={translate("Ricomincia")}
        onConfirm={onReset}
        onCancel={() => setAsking(false)}
      />
    );
  }
  return (
    <Modal onCancel={ignore} width={420}>
      <form
        id="vault-unlock"
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <h2>{translate("Ortivane portable")}</h2>
        <p class="muted">{translate("Scrivi la password principale per sbloccare password, chiavi e passphrase.")}</p>
        <div class="form-stack">
          <input
            ref={field}
            class="field"
            type="password"
            id="master-password"
            autoComplete="current-password"
            placeholder={translate("Password principale")}
            value={password}
            onInput={(event) => {
              setPassword(event.currentTarget.value);
              setWrong(false);
              setFailure(null);
            }}
          />
          {wrong ? <p class="form-note error">{translate("Password principale sbagliata.")}</p> : null}
          {failure !== null ? <p class="form-note error selectable">{failure}</p> : null}
        </div>
        <div class="modal-actions">
          <button type="button" class="btn" id="forgot-password" onClick={() => setAsking(true)} disabled={running}>
            {translate("Ho dimenticato la password")}
          </button>
          <div class="spacer" />
          <button type="button" class="btn" onClick={quit}>
            {translate("Esci")}
          </button>
          <button type="submit" class="btn primary" disabled={password === "" || running}>
            {running ? translate("Sblocco…") : translate("Sblocca")}
          </button>
        </div>
      </form>
    </Modal>
  );
}

// Mounted with the content in the portable edition; hidden until askMasterPassword brings a request.
function MasterPasswordDialog() {
  const [request, setRequest] = useState<MasterPasswordRequest | null>(null);
  const [password, setPassword] = useState("");
  const [checking, setChecking] = useState(false);
  const [wrong, setWrong] = useState(false);
  // The request on screen now, for a check that comes back after its own request was answered.
  const shown = useRef<MasterPasswordRequest | null>(null);
  useEffect(() => {
    setMasterPasswordOpener((next) => {
      shown.current = next;
      setPassword("");
      setWrong(false);
      setChecking(false);
      setRequest(next);
    });
    return () => setMasterPasswordOpener(null);
  }, []);
  if (!request) return null;
  const finish = (ok: boolean) => {
    shown.current = null;
    request.answer(ok);
    setRequest(null);
  };
  const submit = async () => {
    if (password === "" || checking) return;
    const asked = request;
    setChecking(true);
    let ok = false;
    try {
      ok = (await callCommand<boolean>("portable_check", { password })) === true;
    } catch {
      ok = false;
    }
    // Cancelled or replaced while the check ran: the answer is no longer this dialog's.
    if (shown.current !== asked) return;
    setChecking(false);
    if (ok) finish(true);
    else setWrong(true);
  };
  return (
    <Modal onCancel={() => (checking ? undefined : finish(false))} width={400}>
      <form
        id="master-password-dialog"
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <h2>{translate("Password principale")}</h2>
        <p class="muted">{request.reason}</p>
        <input
          class="field"
          type="password"
          autoComplete="current-password"
          value={password}
          onInput={(event) => setPassword(event.currentTarget.value)}
        />
        {wrong ? <p class="form-note error">{translate("Password principale sbagliata.")}</p> : null}
        <div class="modal-actions">
          <button type="button" class="btn" onClick={() => finish(false)}>
            {translate("Annulla")}
          </button>
          <button type="submit" class="btn primary" disabled={password === "" || checking}>
            {translate("OK")}
          </button>
        </div>
      </form>
    </Modal>
  );
}

export function ChangeMasterPasswordDialog({ onClose }: { onClose: () => void }) {
  const [current, setCurrent] = useState("");
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const ready = current !== "" && password !== "" && password === repeat && !running;
  const submit = async () => {
    if (!ready) return;
    setRunning(true);
    setError(null);
    try {
      const ok = await callCommand<boolean>("portable_change_password", { old: current, new: password });
      if (ok === true) {
        onClose();
        return;
      }
      setError(translate("Password principale sbagliata."));
    } catch (failure) {
      setError(commandErrorText(failure));
    }
    setRunning(false);
  };
  return (
    <Modal onCancel={() => (running ? undefined : onClose())} width={420}>
      <form
        id="change-master-password"
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <h2>{translate("Cambia password principale")}</h2>
        <div class="form-stack">
          <input
            ref={field}
            class="field"
            type="password"
            autoComplete="current-password"
            placeholder={translate("Password attuale")}
            value={current}
            disabled={running}
            onInput={(event) => setCurrent(event.currentTarget.value)}
          />
          <NewPasswordFields password={password} repeat={repeat} onPassword={setPassword} onRepeat={setRepeat} disabled={running} />
          {error !== null ? <p class="form-note error selectable">{error}</p> : null}
        </div>
        <div class="modal-actions">
          <button type="button" class="btn" onClick={onClose} disabled={running}>
            {translate("Annulla")}
          </button>
          <button type="submit" class="btn primary" disabled={!ready}>
            {translate("Cambia")}
          </button>
        </div>
      </form>
    </Modal>
  );
}
