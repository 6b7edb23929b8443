// The settings dialog: every change goes to the program at once and comes back to every window through
// "settings-changed"; "Fine" only closes.
import { useMemo, useState } from "preact/hooks";
import { Modal, PortField } from "../kit";
import { useSystemUser } from "../hooks/state";
import { translate } from "../lib/translate";
import { effectiveUserMode } from "../lib/users";
import { fontChoices, installedFonts } from "./fonts";
import { ShortcutsEditor } from "./ShortcutsEditor";
import { useSettingsEditor } from "./useSettingsEditor";

export const termTypes: readonly string[] = ["xterm-256color", "xterm-color", "xterm", "vt220", "vt100", "linux"];

type SettingsTab = "general" | "terminal" | "appearance" | "shortcuts";

const settingsTabs: { key: SettingsTab; label: string }[] = [
  { key: "general", label: "Generale" },
  { key: "terminal", label: "Terminale" },
  { key: "appearance", label: "Aspetto" },
  { key: "shortcuts", label: "Scorciatoie" },
];

export interface SettingsDialogProps {
  onClose: () => void;
}

export function SettingsDialog({ onClose }: SettingsDialogProps) {
  const { settings: s, loaded, error, set, latest } = useSettingsEditor();
  const [tab, setTab] = useState<SettingsTab>("general");
  const [typedUser, setTypedUser] = useState<string | null>(null);
  const systemUser = useSystemUser();
  const fonts = useMemo(() => installedFonts(), []);
  const off = !loaded;
  const mode = effectiveUserMode(s);
  const userFieldOn = s.userMode === "predefined" || mode === "predefined";

  const check = (label: string, key: "showStatusBar" | "autoreconnect" | "copyOnSelect" | "bell" | "altMeta" | "brightBold" | "cursorBlink") => (
    <label class="check">
      <input type="checkbox" data-setting={key} checked={s[key]} disabled={off} onChange={(event) => set({ [key]: event.currentTarget.checked })} />
      {translate(label)}
    </label>
  );

  return (
    <Modal onCancel={onClose} width={520}>
      <h2>{translate("Impostazioni")}</h2>
      <div class="seg-tabs" role="tablist">
        {settingsTabs.map(({ key, label }) => (
          <button
            key={key}
            type="button"
            role="tab"
            data-settings-tab={key}
            aria-selected={tab === key}
            class={tab === key ? "active" : ""}
            onClick={() => setTab(key)}
          >
            {translate(label)}
          </button>
        ))}
      </div>
      <div class="form-stack" id="settings-content">
        {tab === "general" ? (
          <>
            <fieldset class="form-section">
              <legend>{translate("Quando l'utente non è indicato")}</legend>
              {(
                [
                  ["ask", translate("Chiedi al momento della connessione")],
                  ["system", translate("Usa l'utente di sistema (%@)", systemUser)],
                  ["predefined", translate("Usa l'utente predefinito")],
                ] as const
              ).map(([value, label]) => (
                <label class="check" key={value}>
                  <input
                    type="radio"
                    name="userMode"
                    value={value}
                    checked={mode === value}
                    disabled={off}
                    onChange={() => set({ userMode: value })}
                  />
                  {label}
                </label>
              ))}
              <label class="prompt-field">
                {translate("Utente predefinito")}
                <input
                  class="field"
                  id="default-user"
                  placeholder={translate("es. root")}
                  spellcheck={false}
                  disabled={off || !userFieldOn}
                  value={typedUser ?? s.defaultUser}
                  onInput={(event) => {
                    const text = event.currentTarget.value;
                    setTypedUser(text);
                    set({ defaultUser: text, userMode: "predefined" });
                  }}
                />
              </label>
              <p class="form-note">{translate("Vale per gli host che non hanno un utente indicato.")}</p>
            </fieldset>
            <fieldset class="form-section">
              <legend>{translate("Schede")}</legend>
              {check("Mostra la barra di stato a connessione stabilita", "showStatusBar")}
              <p class="form-note">
                {translate(
                  "La barra con lo stato e il pulsante «Disconnetti». Per disconnettersi basta chiudere la scheda. Con connessione in corso o in errore la barra si vede sempre.",
                )}
              </p>
            </fieldset>
            <fieldset class="form-section">
              <legend>{translate("Porta predefinita")}</legend>
              <label class="prompt-field">
                {translate("Porta")}
                {/* Five digits at most. */}
                <PortField
                  id="default-port"
                  class="field"
                  placeholder="22"
                  disabled={off}
                  maxDigits={5}
                  port={s.defaultPort === 0 ? 22 : s.defaultPort}
                  onPort={(port) => set({ defaultPort: port })}
                />
              </label>
              <p class="form-note">
                {translate(
                  "Vale per i nuovi host e per la connessione rapida quando la porta non è indicata. Gli host già salvati tengono la loro.",
                )}
              </p>
            </fieldset>
          </>
        ) : null}
        {tab === "terminal" ? (
          <fieldset class="form-section">
            <legend>{translate("Terminale")}</legend>
            {check("Riconnessione automatica", "autoreconnect")}
            <p class="form-note">
              {translate("Se la connessione cade senza che tu la chiuda, il terminale si ricollega da solo (fino a 3 tentativi).")}
            </p>
            {check("Seleziona per copiare e tasto destro per incollare", "copyOnSelect")}
            {check("Suono della campanella", "bell")}
            {check("Usa Alt come tasto Meta", "altMeta")}
            {check("Colori brillanti per il testo in grassetto", "brightBold")}
            <label class="prompt-field">
              {translate("Tipo di emulazione del terminale")}
              <select class="field" id="term-type" value={s.term} disabled={off} onChange={(event) => set({ term: event.currentTarget.value })}>
                {termTypes.map((type) => (
                  <option key={type} value={type}>
                    {type}
                  </option>
                ))}
              </select>
            </label>
            <p class="form-note">{translate("Il tipo di emulazione vale dalle prossime connessioni.")}</p>
          </fieldset>
        ) : null}
        {tab === "appearance" ? (
          <fieldset class="form-section">
            <legend>{translate("Aspetto")}</legend>
            <label class="prompt-field">
              {translate("Cursore")}
              <select class="field" id="cursor-style" value={s.cursor} disabled={off} onChange={(event) => set({ cursor: event.currentTarget.value })}>
                <option value="block">{translate("Blocco")}</option>
                <option value="underline">{translate("Sottolineato")}</option>
                <option value="bar">{translate("Barra")}</option>
              </select>
            </label>
            {check("Cursore lampeggiante", "cursorBlink")}
            <label class="prompt-field">
              {translate("Font")}
              <select class="field" id="font-family" value={s.fontFamily} disabled={off} onChange={(event) => set({ fontFamily: event.currentTarget.value })}>
                <option value="">{translate("Predefinito di sistema")}</option>
                {fontChoices(fonts, s.fontFamily).map((family) => (
                  <option key={family} value={family}>
                    {family}
                  </option>
                ))}
              </select>
            </label>
            <div class="stepper">
              <span id="font-size">{translate("Dimensione del testo: %lld", s.fontSize)}</span>
              <button type="button" class="btn small" id="font-smaller" disabled={off || s.fontSize <= 8} onClick={() => set({ fontSize: latest().fontSize - 1 })}>
                −
              </button>
              <button type="button" class="btn small" id="font-larger" disabled={off || s.fontSize >= 36} onClick={() => set({ fontSize: latest().fontSize + 1 })}>
                +
              </button>
            </div>
          </fieldset>
        ) : null}
        {tab === "shortcuts" ? <ShortcutsEditor s={s} set={set} latest={latest} disabled={off} /> : null}
        {error !== null ? (
          <p class="form-note error selectable" id="settings-error">
            {error}
          </p>
        ) : null}
      </div>
      <div class="modal-actions">
        {/* The dialog opens on "Fine", so Enter right away closes it. */}
        <button type="button" class="btn primary" id="settings-done" data-autofocus onClick={onClose}>
          {translate("Fine")}
        </button>
      </div>
    </Modal>
  );
}
