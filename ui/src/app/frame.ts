// What the frame of a window offers the views inside it: the tab manager, the window's hosts and the frame's
// dialogs. Views read it with useFrame() instead of taking it through every level of props.
import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { Connection } from "../lib/types";
import type { TabManager } from "./useTabManager";

export interface Frame {
  tabs: TabManager;
  // The window's hosts: the archive's, then the temporary ones of quick connect.
  connections: readonly Connection[];
  // Grows at every quick-connect shortcut: the hosts home then shows its hosts and focuses its search field.
  quickConnect: number;
  openSettings(): void;
  // Opens the update dialog, which runs its own check.
  openUpdates(): void;
  // A message box titled `title`; the text is shown as it is (already translated).
  showNotice(title: string, message: string): void;
}

export const FrameContext = createContext<Frame | null>(null);

export function useFrame(): Frame {
  const frame = useContext(FrameContext);
  if (!frame) throw new Error("useFrame outside the application frame");
  return frame;
}
