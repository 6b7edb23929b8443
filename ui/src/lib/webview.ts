// The current web view and the files dragged onto it from other programs. The program takes a drag that carries
// local files away from the page (the page sees no drag events of its own for it) and sends DRAG_DROP_EVENT to
// this window only; drags of text or web addresses stay ordinary page drag events.
import { listen, type UnlistenFn } from "./event";
import { reportError } from "./host";
import { windowLabel } from "./window";

export const DRAG_DROP_EVENT = "ortivane://drag-drop";

// A point of the page in physical pixels: divided by the device pixel ratio it is in CSS pixels.
export interface PhysicalPosition {
  x: number;
  y: number;
}

export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: PhysicalPosition }
  | { type: "over"; position: PhysicalPosition }
  | { type: "drop"; paths: string[]; position: PhysicalPosition }
  | { type: "leave" };

export type DragDropHandler = (event: DragDropEvent) => void;

export interface CurrentWebview {
  readonly label: string;
  // Follows files dragged over this window: "enter" with the paths, "over" at the same point and then while the
  // pointer moves, and at the end "drop" with the same paths or "leave". The subscription is in place when the
  // promise settles.
  onDragDropEvent(handler: DragDropHandler): Promise<UnlistenFn>;
}

function readPosition(value: unknown): PhysicalPosition | null {
  if (value === null || typeof value !== "object") return null;
  const { x, y } = value as Record<string, unknown>;
  return typeof x === "number" && Number.isFinite(x) && typeof y === "number" && Number.isFinite(y) ? { x, y } : null;
}

function readPaths(value: unknown): string[] | null {
  return Array.isArray(value) && value.every((p) => typeof p === "string") ? [...value] : null;
}

// The event as the program sends it; null for anything else, which no handler should act on (a drop uploads
// its paths).
export function readDragDropEvent(payload: unknown): DragDropEvent | null {
  if (payload === null || typeof payload !== "object") return null;
  const record = payload as Record<string, unknown>;
  if (record.type === "leave") return { type: "leave" };
  const position = readPosition(record.position);
  if (!position) return null;
  if (record.type === "over") return { type: "over", position };
  if (record.type !== "enter" && record.type !== "drop") return null;
  const paths = readPaths(record.paths);
  return paths ? { type: record.type, paths, position } : null;
}

export const currentWebview: CurrentWebview = {
  get label() {
    return windowLabel();
  },
  onDragDropEvent(handler) {
    return listen(DRAG_DROP_EVENT, (payload) => {
      const event = readDragDropEvent(payload);
      if (event) handler(event);
      else reportError("drag-and-drop event not understood", payload);
    });
  },
};

export function getCurrentWebview(): CurrentWebview {
  return currentWebview;
}
