// The snippets screen: saved scripts grouped by package, edited, deleted and typed into connected terminals.
import { useEffect, useRef, useState } from "preact/hooks";
import { useSnippets } from "../hooks/state";
import { BracesIcon, ConfirmDialog, Modal, PencilIcon, PlusIcon, TrashIcon } from "../kit";
import { callCommand } from "../lib/bridge";
import { commandErrorText, translate } from "../lib/translate";
import type { Snippet } from "../lib/types";
import { snippetTitle } from "../lib/users";
import type { TerminalListItem } from "../terminal/types";
import { firstLine, groupSnippets, newSnippet, numberedNames, scriptIsBlank } from "./model";

function titleOf(snippet: Snippet): string {
  return snippetTitle(snippet, translate("Senza nome"));
}

// The editor while open: the record being edited and the error of a failed save of it.
interface Editing {
  snippet: Snippet;
  error: string | null;
}

export function SnippetsView() {
  const snippets = useSnippets();
  const [editing, setEditing] = useState<Editing | null>(null);
  const [running, setRunning] = useState<Snippet | null>(null);
  const [deleting, setDeleting] = useState<Snippet | null>(null);
  const [error, setError] = useState<string | null>(null);

  // A failed save opens the editor again with the text as it was sent, so nothing typed is lost.
  const save = (snippet: Snippet) => {
    setEditing(null);
    setError(null);
    callCommand("snippets_save", { snippet }).catch((rejection) => {
      const text = commandErrorText(rejection);
      setError(text);
      setEditing({ snippet, error: text });
    });
  };

  const remove = (snippet: Snippet) => {
    setDeleting(null);
    setError(null);
    callCommand("snippets_delete", { id: snippet.id }).catch((rejection) => setError(commandErrorText(rejection)));
  };

  return (
    <div class="section-view snippets-view" id="snippets-view">
      <div class="section-body">
        <h1>{translate("Snippets")}</h1>
        <p class="muted">
          {translate(
            "Comandi salvati da lanciare con un clic nei terminali aperti. Si salvano nella cartella degli host e sono gli stessi su tutti i computer.",
          )}
        </p>
        <div class="toolbar">
          <button
            type="button"
            class="btn primary"
            id="snippet-new"
            onClick={() => setEditing({ snippet: newSnippet(), error: null })}
          >
            <PlusIcon size={14} /> {translate("Nuovo snippet")}
          </button>
          <span class="spacer" />
          <span class="muted small" id="snippet-count">
            {translate("%lld snippet", snippets.length)}
          </span>
        </div>
        {error !== null ? (
          <div class="error-line selectable" id="snippet-error">
            {error}
          </div>
        ) : null}
        {snippets.length === 0 ? (
          <div class="empty-panel">
            <span class="empty-icon">
              <BracesIcon size={32} />
            </span>
            <h3>{translate("Nessuno snippet")}</h3>
            <p>{translate("Salva un comando per rilanciarlo quando serve.")}</p>
          </div>
        ) : (
          groupSnippets(snippets).map((group) => (
            <div class="group snippet-group" key={group.name}>
              {group.name !== "" ? <div class="group-title">{group.name}</div> : null}
              <div class="rows">
                {group.snippets.map((snippet) => (
                  <div class="row-card snippet-row" key={snippet.id} data-id={snippet.id}>
                    <span class="card-icon">
                      <BracesIcon size={18} />
                    </span>
                    <div class="card-text">
                      <div class="card-title">{titleOf(snippet)}</div>
                      <div class="card-detail mono">{firstLine(snippet.script)}</div>
                    </div>
                    <button type="button" class="btn small snippet-run" onClick={() => setRunning(snippet)}>
                      {translate("Esegui…")}
                    </button>
                    <button
                      type="button"
                      class="icon-btn small snippet-edit"
                      title={translate("Modifica")}
                      onClick={() => setEditing({ snippet, error: null })}
                    >
                      <PencilIcon size={14} />
                    </button>
                    <button
                      type="button"
                      class="icon-btn small snippet-delete"
                      title={translate("Elimina")}
                      onClick={() => setDeleting(snippet)}
                    >
                      <TrashIcon size={14} />
                    </button>
                  </div>
                ))}
              </div>
            </div>
          ))
        )}
      </div>
      {editing ? (
        <SnippetEditor
          snippet={editing.snippet}
          error={editing.error}
          onSave={save}
          onCancel={() => setEditing(null)}
        />
      ) : null}
      {running ? <RunDialog snippet={running} onClose={() => setRunning(null)} /> : null}
      {deleting ? (
        <ConfirmDialog
          title={translate("Eliminare “%@”?", titleOf(deleting))}
          message={translate("Il file va nel Cestino e lo snippet sparisce da tutti i computer.")}
          confirm={translate("Elimina")}
          onConfirm={() => remove(deleting)}
          onCancel={() => setDeleting(null)}
        />
      ) : null}
    </div>
  );
}

interface SnippetEditorProps {
  snippet: Snippet;
  error: string | null;
  onSave: (snippet: Snippet) => void;
  onCancel: () => void;
}

// Edits a copy of the record; every other key of the record goes back unchanged.
export function SnippetEditor({ snippet, error, onSave, onCancel }: SnippetEditorProps) {
  const [copy, setCopy] = useState<Snippet>(() => ({ ...snippet }));
  const label = useRef<HTMLInputElement>(null);
  useEffect(() => label.current?.focus(), []);
  const isNew = snippet.label === "" && snippet.script === "";
  const edit = (key: "label" | "package" | "script", value: string) => setCopy((old) => ({ ...old, [key]: value }));
  return (
    <Modal onCancel={onCancel} width={520}>
      <h2>{translate(isNew ? "Nuovo snippet" : "Modifica snippet")}</h2>
      <form
        class="form-stack"
        id="snippet-editor"
        onSubmit={(event) => {
          event.preventDefault();
          if (!scriptIsBlank(copy.script)) onSave(copy);
        }}
      >
        <label class="prompt-field">
          {translate("Etichetta")}
          <input
            ref={label}
            class="field"
            id="snippet-label"
            value={copy.label}
            placeholder={translate("Opzionale")}
            onInput={(event) => edit("label", event.currentTarget.value)}
          />
        </label>
        <label class="prompt-field">
          {translate("Pacchetto")}
          <input
            class="field"
            id="snippet-package"
            value={typeof copy.package === "string" ? copy.package : ""}
            placeholder={translate("Opzionale, es. Manutenzione")}
            onInput={(event) => edit("package", event.currentTarget.value)}
          />
        </label>
        <label class="prompt-field">
          {translate("Script")}
          <textarea
            class="field mono"
            id="snippet-script"
            rows={9}
            spellcheck={false}
            value={copy.script}
            onInput={(event) => edit("script", event.currentTarget.value)}
          />
        </label>
        <p class="form-note">{translate("Ogni riga viene scritta nel terminale e inviata con Invio.")}</p>
        {error !== null ? <p class="form-note error selectable">{error}</p> : null}
        <div class="modal-actions">
          <button type="button" class="btn" onClick={onCancel}>
            {translate("Annulla")}
          </button>
          <button type="submit" class="btn primary" id="snippet-save" disabled={scriptIsBlank(copy.script)}>
            {translate("Salva")}
          </button>
        </div>
      </form>
    </Modal>
  );
}

interface RunDialogProps {
  snippet: Snippet;
  onClose: () => void;
}

// Types the snippet into the chosen connected terminals; the list is asked once, when the dialog opens.
export function RunDialog({ snippet, onClose }: RunDialogProps) {
  const [terminals, setTerminals] = useState<TerminalListItem[] | null>(null);
  const [chosen, setChosen] = useState<ReadonlySet<string>>(new Set());
  useEffect(() => {
    let current = true;
    callCommand<TerminalListItem[] | null>("terminal_list").then(
      (list) => {
        if (!current) return;
        const items = Array.isArray(list) ? list : [];
        setTerminals(items);
        if (items.length === 1) setChosen(new Set([items[0].id]));
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, []);
  const toggle = (id: string, on: boolean) =>
    setChosen((old) => {
      const next = new Set(old);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });
  const names = numberedNames((terminals ?? []).map((t) => t.name));
  return (
    <Modal onCancel={onClose} width={440}>
      <h2>{translate("Esegui “%@”", titleOf(snippet))}</h2>
      {terminals !== null && terminals.length === 0 ? (
        <p class="muted" id="run-none">
          {translate("Nessun terminale connesso. Apri un terminale su un host e riprova.")}
        </p>
      ) : (
        <div class="form-stack">
          <div class="section-title">{translate("Terminali di destinazione")}</div>
          <div class="checks" id="run-terminals">
            {(terminals ?? []).map((terminal, index) => (
              <label class="check" key={terminal.id}>
                <input
                  type="checkbox"
                  value={terminal.id}
                  checked={chosen.has(terminal.id)}
                  onChange={(event) => toggle(terminal.id, event.currentTarget.checked)}
                />
                <span>{names[index]}</span>
                <span class="muted small">{terminal.subtitle}</span>
              </label>
            ))}
          </div>
        </div>
      )}
      <pre class="script-preview">{snippet.script}</pre>
      <div class="modal-actions">
        <button type="button" class="btn" onClick={onClose}>
          {translate("Annulla")}
        </button>
        <button
          type="button"
          class="btn primary"
          id="run-go"
          disabled={chosen.size === 0}
          onClick={() => {
            const ids = (terminals ?? []).map((t) => t.id).filter((id) => chosen.has(id));
            callCommand("terminal_run_script", { ids, script: snippet.script }).catch(() => {});
            onClose();
          }}
        >
          {translate("Esegui")}
        </button>
      </div>
    </Modal>
  );
}
