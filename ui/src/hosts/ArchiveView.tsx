// Where the hosts are kept: the folder in use, the cloud services and any other folder, reveal and reload,
// and the portable edition's box.
import { useState } from "preact/hooks";
import { FolderIcon } from "../kit";
import { callCommand } from "../lib/bridge";
import { open as openDialog } from "../lib/dialog";
import { currentPortableInfo } from "../lib/portable";
import { commandErrorText, translate } from "../lib/translate";
import { ChangeMasterPasswordDialog } from "../vault/VaultGate";
import { editionText, isPortable } from "../vault/secrets";
import type { HostStore } from "./store";

export const cloudServices = [
  {
    id: "iCloud",
    title: "iCloud Drive",
    dialogTitle: "Conferma la cartella di iCloud Drive: Ortivane vi crea la cartella «Ortivane».",
  },
  { id: "box", title: "Box", dialogTitle: "Conferma la cartella di Box: Ortivane vi crea la cartella «Ortivane»." },
  {
    id: "google",
    title: "Google Drive",
    dialogTitle: "Scegli «Il mio Drive» del tuo account Google: Ortivane vi crea la cartella «Ortivane».",
  },
] as const;

export function ArchiveView({ store }: { store: HostStore }) {
  const [changing, setChanging] = useState(false);
  // A folder that could not be prepared or shown; the store's own failures come with its state.
  const [failure, setFailure] = useState<string | null>(null);
  const state = store.state;
  const root = state?.root ?? null;

  const run = async (action: () => Promise<unknown>) => {
    setFailure(null);
    try {
      await action();
    } catch (error) {
      setFailure(commandErrorText(error));
    }
  };

  const chooseService = (service: (typeof cloudServices)[number]) =>
    run(async () => {
      let folder = await callCommand<string | null>("service_root", { service: service.id });
      if (!folder) folder = (await openDialog({ directory: true, title: translate(service.dialogTitle) })) as string | null;
      if (!folder) return;
      const prepared = await callCommand<string>("prepare_subfolder", { root: folder });
      await store.chooseRoot(prepared);
    });

  const chooseOther = () =>
    run(async () => {
      // It opens in the folder in use (the program opens a folder choice without one in the home folder).
      const folder = (await openDialog({
        directory: true,
        title: translate("Scegli una cartella"),
        defaultPath: root ?? undefined,
      })) as string | null;
      if (folder) await store.chooseRoot(folder);
    });

  return (
    <div class="archive-view" id="archive-view">
      <h1>{translate("Archivio")}</h1>
      <p class="muted">
        {translate(
          "Ogni host è un file .ortivane e le cartelle sono cartelle vere: puoi organizzarli anche da Esplora file. Per averli su più computer metti la cartella in iCloud Drive, Box o Google Drive.",
        )}
      </p>
      <div class="archive-box">
        {root ? (
          <div class="archive-path" id="archive-root">
            <FolderIcon size={16} />
            {root}
          </div>
        ) : null}
        {state?.isInternal ? (
          <p class="status warn">
            {"ⓘ "}
            {editionText(
              "Stai usando la cartella interna dell'app: scegli una cartella per vederla in Esplora file e sincronizzarla.",
              "Stai usando la cartella Hosts della versione portable: gli host viaggiano insieme al programma.",
            )}
          </p>
        ) : null}
        {state?.error ? (
          <p class="error selectable" id="archive-error">
            {"⚠ "}
            {commandErrorText({ ...state.error, arg2: null })}
          </p>
        ) : null}
        {failure ? (
          <p class="error selectable" id="archive-failure">
            {"⚠ "}
            {failure}
          </p>
        ) : null}
        <h3>{translate("Scegli dove salvare gli host")}</h3>
        <div class="toolbar">
          {cloudServices.map((service) => (
            <button key={service.id} type="button" class="btn" id={`service-${service.id}`} onClick={() => void chooseService(service)}>
              {service.title}
            </button>
          ))}
          <button type="button" class="btn" id="choose-other" onClick={() => void chooseOther()}>
            {translate("Altra cartella…")}
          </button>
        </div>
        {root ? (
          <div class="toolbar">
            <button type="button" class="btn" id="reveal-root" onClick={() => void run(store.reveal)}>
              {translate("Mostra in Esplora file")}
            </button>
            <button type="button" class="btn" id="reload-root" onClick={() => void run(store.reload)}>
              {translate("Ricarica")}
            </button>
            {!state?.isInternal ? (
              <button type="button" class="btn" id="use-internal" onClick={() => void run(store.useInternal)}>
                {translate("Usa la cartella interna")}
              </button>
            ) : null}
          </div>
        ) : null}
      </div>
      {isPortable() ? (
        <div class="archive-box">
          <h3>{translate("Ortivane portable")}</h3>
          <p class="muted">
            {translate(
              "Impostazioni, Known Hosts e segreti stanno nella cartella %@: niente viene scritto sul PC.",
              currentPortableInfo.dataDir ?? "",
            )}
          </p>
          <p class="archive-path">{currentPortableInfo.secretsFile ?? ""}</p>
          <div class="toolbar">
            <button type="button" class="btn" onClick={() => setChanging(true)}>
              {translate("Cambia password principale")}
            </button>
          </div>
        </div>
      ) : null}
      <ul class="archive-notes muted">
        <li>
          {translate(
            "Le cartelle di Esplora file sono le cartelle di Ortivane: spostare, rinominare o creare file e cartelle da Esplora file si riflette nell'app.",
          )}
        </li>
        <li>{translate("Eliminare un host sposta il suo file nel Cestino.")}</li>
        <li>
          {editionText(
            "Password, chiavi e passphrase non stanno nei file: restano in Gestione credenziali di ogni computer e vanno inserite una volta su ciascuno.",
            "Password, chiavi e passphrase non stanno nei file degli host: nella versione portable sono nel file cifrato dei segreti, accanto al programma.",
          )}
        </li>
        <li>
          {translate(
            "La sincronizzazione tra computer la fa il servizio cloud della cartella. Se due computer modificano lo stesso host, il servizio può creare una copia in conflitto: Ortivane la mostra come host a parte.",
          )}
        </li>
      </ul>
      {changing ? <ChangeMasterPasswordDialog onClose={() => setChanging(false)} /> : null}
    </div>
  );
}
