// The fourth tab of the settings: the application's shortcuts, recorded by pressing them, and the fixed keys.
import { Fragment } from "preact";
import { useLayoutEffect, useState } from "preact/hooks";
import { translate, translatePlain } from "../lib/translate";
import type { TermSettings } from "../lib/types";
import { comboFromEvent, comboParts, effectiveShortcuts, reservedCombos, shortcutActions, withShortcut, type ShortcutActionId } from "./shortcuts";

export function KeyCombo({ combo }: { combo: readonly string[] }) {
  return (
    <span class="key-combo">
      {combo.map((part, index) => (
        <Fragment key={index}>
          {index > 0 ? "+" : null}
          <kbd>{part}</kbd>
        </Fragment>
      ))}
    </span>
  );
}

export interface FixedKeyRow {
  keys: string[][];
  description: string;
}

export interface FixedKeyTable {
  legend: string;
  rows: FixedKeyRow[];
  note?: string;
}

export function fixedKeyTables(): FixedKeyTable[] {
  const shift = translate("Maiusc");
  const enter = translate("Invio");
  return [
    {
      legend: translate("Terminale"),
      rows: [
        { keys: [["Ctrl", "C"], ["Ctrl", shift, "C"]], description: translate("Copia la selezione") },
        { keys: [["Ctrl", "V"], ["Ctrl", shift, "V"]], description: translate("Incolla") },
        { keys: [[translate("Tasto destro")]], description: translate("Copia la selezione o incolla") },
      ],
      note: translate("Senza selezione Ctrl+C e gli altri tasti con Ctrl vanno al server remoto."),
    },
    {
      legend: "SFTP",
      rows: [
        { keys: [["Ctrl", translate("clic")]], description: translate("Aggiungi o togli dalla selezione") },
        { keys: [[enter]], description: translate("Conferma il nome") },
        { keys: [["Esc"]], description: translate("Annulla") },
      ],
    },
    {
      legend: translate("Altri tasti"),
      rows: [
        { keys: [[enter]], description: translate("Connessione rapida dalla barra di ricerca") },
        { keys: [["Esc"]], description: translate("Chiude la finestra di dialogo") },
      ],
    },
  ];
}

export interface ShortcutsEditorProps {
  s: TermSettings;
  set: (partial: Partial<TermSettings>) => void;
  // The record saves are built on, newer than `s` while a save is on its way.
  latest: () => TermSettings;
  disabled?: boolean;
}

const hasOwn = (map: Record<string, string>, id: string) => Object.prototype.hasOwnProperty.call(map, id);

export function ShortcutsEditor({ s, set, latest, disabled }: ShortcutsEditorProps) {
  const [recording, setRecording] = useState<ShortcutActionId | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const stored = s.shortcuts ?? {};
  const inForce = effectiveShortcuts(s);

  // In place as soon as the recording shows, so a key pressed right after the click is recorded.
  useLayoutEffect(() => {
    if (recording === null) return;
    // Capture phase on the window: while recording, no other listener of the page sees the key.
    const onKey = (event: KeyboardEvent) => {
      event.stopPropagation();
      event.preventDefault();
      // A combination recorded a moment ago may still be on its way: clashes and the new map start from it.
      const now = latest();
      const noModifier = !event.ctrlKey && !event.altKey && !event.shiftKey && !event.metaKey;
      if (noModifier && event.key === "Escape") {
        setRecording(null);
        setMessage(null);
        return;
      }
      if (noModifier && (event.key === "Delete" || event.key === "Backspace")) {
        set({ shortcuts: withShortcut(now, recording, "") });
        setRecording(null);
        setMessage(null);
        return;
      }
      const combo = comboFromEvent(event);
      if (combo === null) return;
      if (reservedCombos.includes(combo)) {
        setMessage(translate("Ctrl+C e Ctrl+V servono a copiare e incollare nel terminale."));
        return;
      }
      const taken = effectiveShortcuts(now);
      const other = shortcutActions.find((a) => a.id !== recording && taken[a.id] === combo);
      if (other) {
        setMessage(translate("Già usata per «%@».", translate(other.label)));
        return;
      }
      set({ shortcuts: withShortcut(now, recording, combo) });
      setRecording(null);
      setMessage(null);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [recording, set, latest]);

  return (
    <>
      <fieldset class="form-section">
        <legend>{translate("Scorciatoie dell'app")}</legend>
        <table class="shortcuts">
          <tbody>
            {shortcutActions.map((action) => (
              <tr key={action.id}>
                <td>{translate(action.label)}</td>
                <td class="shortcut-keys">
                  {hasOwn(stored, action.id) ? (
                    <button
                      type="button"
                      class="shortcut-reset"
                      title={translate("Ripristina")}
                      aria-label={translate("Ripristina")}
                      disabled={disabled}
                      onClick={() => {
                        set({ shortcuts: withShortcut(latest(), action.id, action.def) });
                        setRecording(null);
                        setMessage(null);
                      }}
                    >
                      ↺
                    </button>
                  ) : null}
                  <button
                    type="button"
                    class={recording === action.id ? "shortcut-btn recording" : "shortcut-btn"}
                    data-action={action.id}
                    disabled={disabled}
                    onClick={() => {
                      setRecording(recording === action.id ? null : action.id);
                      setMessage(null);
                    }}
                  >
                    {recording === action.id ? (
                      translate("Premi i tasti…")
                    ) : inForce[action.id] === "" ? (
                      <span class="shortcut-none">{translate("Nessuna")}</span>
                    ) : (
                      <KeyCombo combo={comboParts(inForce[action.id], translatePlain)} />
                    )}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        {message !== null ? <p class="form-note error" id="shortcut-message">{message}</p> : null}
        <p class="form-note">{translate("Fai clic su una scorciatoia e premi i nuovi tasti: Esc annulla, Canc la toglie.")}</p>
        {Object.keys(stored).length > 0 ? (
          <button
            type="button"
            class="btn small"
            id="shortcuts-defaults"
            disabled={disabled}
            onClick={() => {
              set({ shortcuts: {} });
              setRecording(null);
              setMessage(null);
            }}
          >
            {translate("Ripristina predefinite")}
          </button>
        ) : null}
      </fieldset>
      {fixedKeyTables().map((table) => (
        <fieldset class="form-section" key={table.legend}>
          <legend>{table.legend}</legend>
          <table class="shortcuts">
            <tbody>
              {table.rows.map((row) => (
                <tr key={row.description}>
                  <td>{row.description}</td>
                  <td class="shortcut-keys">
                    {row.keys.map((combo, index) => (
                      <Fragment key={index}>
                        {index > 0 ? " · " : null}
                        <KeyCombo combo={combo} />
                      </Fragment>
                    ))}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          {table.note ? <p class="form-note">{table.note}</p> : null}
        </fieldset>
      ))}
    </>
  );
}
