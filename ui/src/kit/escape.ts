// Escape closes the topmost of the open dialogs and menus only: the one opened last, which is drawn over the
// others (a question over an editor must not take the editor and its edits with it).
import { useLayoutEffect, useState } from "preact/hooks";

let opened = 0;
// The open layers by the order in which they opened, each with what Escape does to it.
const layers = new Map<number, () => void>();

function onKey(event: KeyboardEvent): void {
  if (event.key !== "Escape" || layers.size === 0) return;
  const top = Math.max(...layers.keys());
  layers.get(top)?.();
}

// Holds a place among the open layers while the calling dialog or menu is shown.
export function useEscapeLayer(onEscape: { readonly current: () => void }): void {
  // Taken at the first render: a dialog opened inside another, even in the same render, renders after it.
  const [order] = useState(() => ++opened);
  // Before the dialog is painted: an Escape pressed as soon as it shows must reach it, not the layer under it.
  useLayoutEffect(() => {
    layers.set(order, () => onEscape.current());
    if (layers.size === 1) window.addEventListener("keydown", onKey);
    return () => {
      layers.delete(order);
      if (layers.size === 0) window.removeEventListener("keydown", onKey);
    };
  }, []);
}
