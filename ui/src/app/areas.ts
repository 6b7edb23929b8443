// What the frame gives the views of the other areas, and what it needs back from them. The areas build on these
// shapes; which view fills each place is the registry's choice (views.ts), which stands above the areas.
import type { ComponentChildren, ComponentType } from "preact";
import type { Connection } from "../lib/types";
import type { CurrentWindow } from "../lib/window";
import type { TabManager } from "./useTabManager";

// What a terminal or SFTP tab's layer receives. The layer stays mounted while its tab exists, hidden when
// another tab is shown.
export interface TabLayerProps {
  // The tab's id: also the id of its session in the program.
  id: string;
  connection: Connection;
  // True while the tab is the one shown.
  active: boolean;
  window: CurrentWindow;
}

// What the frame gives the hosts area, and what it needs back from it.
export interface HostsAreaInput {
  tabs: TabManager;
  quickConnect: number;
  openSettings(): void;
  openUpdates(): void;
  showNotice(title: string, message: string): void;
}

export interface HostsArea {
  // False until the window's host archive is loaded: the frame shows nothing else until then.
  ready: boolean;
  // The archive's hosts followed by the temporary hosts that are not in it.
  connections: readonly Connection[];
  // Writes a pending save of the host store at once (before an update installs, before a merge).
  flush(): Promise<void>;
  // True for a temporary host of quick connect (the tab menu then offers "Aggiungi agli host").
  isTemporary(id: string): boolean;
  addToHosts(id: string): void;
  // The content of the hosts tab, and the dialogs the hosts area shows over the stage.
  home: ComponentChildren;
  overlays: ComponentChildren;
}

// A section of the hosts home besides the hosts themselves (keys, forwarding, snippets, known hosts, archive):
// its id, the catalogue key of its sidebar label, its icon and its view.
export interface HomeSection {
  id: string;
  label: string;
  icon: ComponentType<{ size?: number }>;
  View: ComponentType<Record<string, never>>;
}
