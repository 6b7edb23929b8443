// The update dialog: the check, the offer with its release notes, the download with its progress, the restart.
// The portable edition is sent to the download of the new portable archive instead.
import { useEffect, useRef, useState } from "preact/hooks";
import { Modal } from "../kit";
import { callCommand } from "../lib/bridge";
import { commandErrorText, translate } from "../lib/translate";
import { isPortable } from "../vault/secrets";
import { appVersion, checkForUpdate, downloadAndInstall, relaunch, type DownloadEvent, type Update } from "./updater";

export type UpdateState =
  | { kind: "checking" }
  | { kind: "upToDate"; current: string }
  | { kind: "available"; update: Update; current: string }
  | { kind: "downloading"; done: number; total: number | null }
  | { kind: "failed"; message: string };

export interface Progress {
  done: number;
  total: number | null;
}

// One progress report applied to the counts; a size of 0 counts as no size.
export function applyDownloadEvent(progress: Progress, event: DownloadEvent): Progress {
  switch (event.event) {
    case "Started": {
      const length = event.data?.contentLength;
      return { done: progress.done, total: typeof length === "number" && Number.isFinite(length) ? length : null };
    }
    case "Progress": {
      const chunk = event.data?.chunkLength;
      return { done: progress.done + (typeof chunk === "number" && Number.isFinite(chunk) ? chunk : 0), total: progress.total };
    }
    default:
      return progress;
  }
}

// The whole percentage, halves upward; null while the size is unknown.
export function progressPercent({ done, total }: Progress): number | null {
  if (total === null || !(total > 0)) return null;
  // Multiplied first: done / total × 100 puts exact halves (57 of 200) a hair below the half.
  return Math.floor((done * 100) / total + 0.5);
}

export interface UpdatesDialogProps {
  initial?: UpdateState;
  beforeInstall: () => Promise<void>;
  onClose: () => void;
}

export function UpdatesDialog({ initial, beforeInstall, onClose }: UpdatesDialogProps) {
  const [state, setState] = useState<UpdateState>(initial ?? { kind: "checking" });
  const primary = useRef<HTMLButtonElement>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    if (!initial) {
      Promise.all([checkForUpdate(), appVersion()]).then(
        ([update, current]) => {
          if (!alive.current) return;
          setState(update ? { kind: "available", update, current } : { kind: "upToDate", current });
        },
        (failure) => {
          if (alive.current) setState({ kind: "failed", message: commandErrorText(failure) });
        },
      );
    }
    return () => {
      alive.current = false;
    };
  }, []);
  useEffect(() => {
    if (state.kind === "available") primary.current?.focus();
  }, [state.kind]);

  const busy = state.kind === "checking" || state.kind === "downloading";
  const close = () => {
    if (!busy) onClose();
  };

  const install = async (update: Update) => {
    let progress: Progress = { done: 0, total: null };
    setState({ kind: "downloading", ...progress });
    try {
      await beforeInstall();
      await downloadAndInstall(update, (event) => {
        progress = applyDownloadEvent(progress, event);
        if (alive.current) setState({ kind: "downloading", ...progress });
      });
      await relaunch();
    } catch (failure) {
      if (alive.current) setState({ kind: "failed", message: commandErrorText(failure) });
    }
  };

  const portable = isPortable();
  return (
    <Modal onCancel={close} width={460}>
      <div id="updates-dialog" data-state={state.kind}>
        <h2>{translate("Aggiornamenti")}</h2>
        {state.kind === "checking" ? <p class="muted">{translate("Ricerca di aggiornamenti…")}</p> : null}
        {state.kind === "upToDate" ? (
          <p class="muted">{translate("Ortivane è aggiornato: stai usando la versione più recente (%@).", state.current)}</p>
        ) : null}
        {state.kind === "available" ? (
          <>
            <p>{translate("È disponibile Ortivane %@ (hai la %@).", state.update.version, state.current)}</p>
            {/* Release notes come from the network: shown as text, never as markup. */}
            {state.update.body ? <pre class="script-preview selectable">{state.update.body}</pre> : null}
            <p class="form-note">
              {portable
                ? translate(
                    "Versione portable: scarica il nuovo zip, chiudi Ortivane e sostituisci Ortivane.exe. La cartella Dati resta com'è.",
                  )
                : translate("Ortivane si chiude per installare l'aggiornamento e si riapre da solo: le connessioni aperte si chiudono.")}
            </p>
          </>
        ) : null}
        {state.kind === "downloading" ? <DownloadProgress done={state.done} total={state.total} /> : null}
        {state.kind === "failed" ? (
          <p class="form-note error selectable">{translate("Impossibile verificare o installare l'aggiornamento: %@", state.message)}</p>
        ) : null}
        <div class="modal-actions">
          {state.kind === "available" ? (
            <>
              <button type="button" class="btn" onClick={onClose}>
                {translate("Più tardi")}
              </button>
              <button
                ref={primary}
                type="button"
                class="btn primary"
                id="update-install"
                onClick={() => {
                  if (portable) {
                    callCommand("open_portable_download").catch(() => {});
                    onClose();
                  } else {
                    void install(state.update);
                  }
                }}
              >
                {portable ? translate("Scarica la versione portable") : translate("Aggiorna e riavvia")}
              </button>
            </>
          ) : (
            <button type="button" class="btn primary" id="update-ok" disabled={busy} onClick={close}>
              {translate("OK")}
            </button>
          )}
        </div>
      </div>
    </Modal>
  );
}

function DownloadProgress(progress: Progress) {
  const percent = progressPercent(progress);
  return (
    <>
      <p class="muted" id="update-progress-text">
        {percent === null ? translate("Download dell'aggiornamento…") : translate("Download dell'aggiornamento… %lld%", percent)}
      </p>
      {percent === null ? (
        <progress class="update-progress" />
      ) : (
        <progress class="update-progress" value={progress.done} max={progress.total ?? 0} />
      )}
    </>
  );
}
