// The row of tabs: the hosts tab, one tab per terminal or SFTP tab, and the new-window button.
import type { JSX } from "preact";
import { CloseIcon, FolderIcon, GridIcon, PlusIcon, TerminalIcon } from "../kit";
import { translate, translatePlain } from "../lib/translate";
import type { Connection } from "../lib/types";
import { shortcutLabel } from "../settings/shortcuts";
import { useTermSettings } from "../hooks/state";
import { tabLabel, type Tab } from "./tabs";

export interface TabItemProps {
  icon: JSX.Element;
  title: string;
  selected: boolean;
  onClick: () => void;
  onClose?: () => void;
  onContextMenu?: (event: MouseEvent) => void;
  id?: string;
}

export function TabItem({ icon, title, selected, onClick, onClose, onContextMenu, id }: TabItemProps) {
  return (
    <div
      class={selected ? "tab selected" : "tab"}
      role="tab"
      aria-selected={selected}
      data-tab-id={id}
      onClick={onClick}
      onMouseDown={(event) => {
        // The middle button would otherwise start the web view's autoscroll.
        if (event.button === 1 && onClose) event.preventDefault();
      }}
      onAuxClick={(event) => {
        if (event.button === 1 && onClose) {
          event.preventDefault();
          onClose();
        }
      }}
      onContextMenu={(event) => {
        event.preventDefault();
        onContextMenu?.(event);
      }}
    >
      <span class="tab-icon">{icon}</span>
      <span class="tab-title">{title}</span>
      {onClose ? (
        <button
          type="button"
          class="tab-close"
          title={translate("Chiudi scheda")}
          onClick={(event) => {
            event.stopPropagation();
            onClose();
          }}
        >
          <CloseIcon size={10} />
        </button>
      ) : null}
    </div>
  );
}

export interface TabBarProps {
  tabs: readonly Tab[];
  selected: string | null;
  connections: readonly Connection[];
  terminalNumber: (tab: Tab) => number;
  onSelect: (id: string | null) => void;
  onClose: (tab: Tab) => void;
  onContextMenu: (tab: Tab, event: MouseEvent) => void;
  onNewWindow: () => void;
}

export function TabBar({ tabs, selected, connections, terminalNumber, onSelect, onClose, onContextMenu, onNewWindow }: TabBarProps) {
  const settings = useTermSettings();
  const combo = shortcutLabel(settings, "newWindow", translatePlain);
  const newWindowTitle = combo !== "" ? `${translate("Nuova finestra")} (${combo})` : translate("Nuova finestra");
  return (
    <div class="tabbar" role="tablist">
      <TabItem
        icon={<GridIcon size={13} />}
        title={translate("Hosts")}
        selected={selected === null}
        onClick={() => onSelect(null)}
        id="hosts"
      />
      {tabs.map((tab) => (
        <TabItem
          key={tab.id}
          id={tab.id}
          icon={tab.kind === "sftp" ? <FolderIcon size={13} /> : <TerminalIcon size={13} />}
          title={tabLabel(tab, terminalNumber(tab), connections, translate)}
          selected={tab.id === selected}
          onClick={() => onSelect(tab.id)}
          onClose={() => onClose(tab)}
          onContextMenu={(event) => onContextMenu(tab, event)}
        />
      ))}
      <div class="spacer" />
      <button type="button" class="icon-btn" id="new-window" title={newWindowTitle} onClick={onNewWindow}>
        <PlusIcon size={15} />
      </button>
    </div>
  );
}
