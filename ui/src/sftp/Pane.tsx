// One file pane: its title, tool buttons and path line, the sorted entry list with its selection, the error line
// and, on the remote side, the busy pill.
import type { ComponentChildren, Ref } from "preact";
import { useMemo, useState } from "preact/hooks";
import { FolderIcon } from "../kit";
import { translate, uiLanguage } from "../lib/translate";
import { clickSelection, contextSelection, dateText, entryIcon, sizeText, sortEntries, type DirEntry } from "./model";
import type { PaneState } from "./useBrowser";

export interface PaneProps {
  side: "local" | "remote";
  title: string;
  pane: PaneState;
  busy?: boolean;
  dropping?: boolean;
  paneRef?: Ref<HTMLDivElement>;
  // Buttons of the pane's header, after its own.
  actions: ComponentChildren;
  onUp(): void;
  onReload(): void;
  onPath(path: string): void;
  onEnter(entry: DirEntry): void;
  onSelect(change: (selection: ReadonlySet<string>) => Set<string>): void;
  onMenu(entry: DirEntry, selection: Set<string>, x: number, y: number): void;
}

function PathLine({ path, onPath }: { path: string; onPath(path: string): void }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(path);
  if (!editing) {
    return (
      <div
        class="pane-path"
        title={path}
        onClick={() => {
          setText(path);
          setEditing(true);
        }}
      >
        <bdi>{path}</bdi>
      </div>
    );
  }
  return (
    <input
      class="field pane-path-input"
      value={text}
      spellcheck={false}
      ref={(input) => {
        if (input && document.activeElement !== input) {
          input.focus();
          input.select();
        }
      }}
      onInput={(event) => setText(event.currentTarget.value)}
      onBlur={() => setEditing(false)}
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.stopPropagation();
          setEditing(false);
        } else if (event.key === "Enter") {
          const wanted = text.trim();
          setEditing(false);
          if (wanted !== "") onPath(wanted);
        }
      }}
    />
  );
}

const ICONS = { folder: <FolderIcon size={14} />, link: "↪", file: "▫" };

export function Pane(props: PaneProps) {
  const { side, pane, busy, dropping } = props;
  const entries = useMemo(() => sortEntries(pane.listing?.entries ?? []), [pane.listing]);
  return (
    <div ref={props.paneRef} class={dropping ? "pane dropping" : "pane"} data-pane={side}>
      <div class="pane-header">
        <div class="pane-title-row">
          <span class="pane-title">{props.title}</span>
          <div class="spacer" />
          <div class="pane-actions">
            <button type="button" class="icon-btn small" data-action="up" title={translate("Cartella superiore")} onClick={props.onUp}>
              ↑
            </button>
            <button type="button" class="icon-btn small" data-action="reload" title={translate("Ricarica")} onClick={props.onReload}>
              ⟳
            </button>
            {props.actions}
          </div>
        </div>
        {pane.listing ? <PathLine key={pane.listing.path} path={pane.listing.path} onPath={props.onPath} /> : null}
      </div>
      <div class="entry-list" role="listbox" aria-multiselectable="true">
        {entries.map((entry) => {
          const selected = pane.selection.has(entry.name);
          const icon = entryIcon(entry);
          return (
            <div
              key={entry.name}
              class={selected ? "entry selected" : "entry"}
              role="option"
              aria-selected={selected}
              data-name={entry.name}
              onClick={(event) => props.onSelect((selection) => clickSelection(selection, entry.name, event.ctrlKey))}
              onDblClick={() => props.onEnter(entry)}
              onContextMenu={(event) => {
                event.preventDefault();
                const selection = contextSelection(pane.selection, entry.name);
                props.onSelect(() => selection);
                props.onMenu(entry, selection, event.clientX, event.clientY);
              }}
            >
              <span class={icon === "folder" ? "entry-icon dir" : "entry-icon"}>{ICONS[icon]}</span>
              <span class="entry-name">{entry.name}</span>
              {entry.isDir ? null : <span class="entry-meta">{sizeText(entry.size, uiLanguage)}</span>}
              <span class="entry-meta date">{dateText(entry.modified)}</span>
            </div>
          );
        })}
      </div>
      {pane.error !== null ? <div class="error-line selectable">{pane.error}</div> : null}
      {busy ? <div class="loading-pill">…</div> : null}
    </div>
  );
}
