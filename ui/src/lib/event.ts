// Events from the program and from other windows. The program calls window.__ortivane.dispatch(NAME, PAYLOAD)
// for every event meant for this window, dispatchText(NAME, TEXT, N) for a large payload it numbers, and
// dispatchDelta(NAME, BASE, PIECES, N) for one told as pieces of the numbered payload the page holds (see the
// bridge); listeners are kept here. An update of a flood that may have replaced earlier ones on the way comes as
// dispatch(NAME, PAYLOAD, TALLY): TALLY counts what all of them stood for so far (bytes moved, say).
import { callFacility, heldPayload, indexHeldSoon, keepPayload, whenAnswered } from "./bridge";
import { host, reportError } from "./host";
import { EventOp, Facility } from "./ops";
import { patchedPayload, piecesLength, type Piece } from "./pieces";

export type UnlistenFn = () => void;
export type EventHandler<T = unknown> = (payload: T, tally?: number) => void;

const listeners = new Map<string, Set<EventHandler>>();

// Delivers one event to the listeners present when it arrives; a listener that throws does not keep the
// others from hearing it.
export function deliver(name: string, payload: unknown, tally?: number): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload, tally);
    } catch (error) {
      reportError(`listener of "${name}" failed`, error);
    }
  }
}

// A numbered payload is kept first: an answer or a later event may name it.
export function deliverText(name: string, text: string, number: number): void {
  const value: unknown = JSON.parse(text);
  keepPayload(number, { text, value });
  deliver(name, value);
}

// Told as pieces of the payload the page holds: what did not change keeps the held objects.
export function deliverDelta(name: string, base: number, pieces: unknown, number: number): void {
  const held = heldPayload(base);
  if (held === undefined || piecesLength(held.text, pieces) === undefined) {
    reportError(`event "${name}" refers to a payload this page does not hold`);
    return;
  }
  const next = patchedPayload(held, pieces as Piece[]);
  keepPayload(number, next);
  deliver(name, next.value);
  indexHeldSoon();
  // The new text is joined once the answers in flight (a save's) are read, before the next change needs it.
  whenAnswered(() => next.text.length);
}

host.__ortivane = { dispatch: deliver, dispatchText: deliverText, dispatchDelta: deliverDelta };

// Subscribes to an event by name. The subscription is in place when the promise settles; the returned
// function ends it (calling it twice is harmless).
export function listen<T = unknown>(name: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const own = (payload: unknown, tally?: number) => handler(payload as T, tally);
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(own);
  return Promise.resolve(() => {
    const current = listeners.get(name);
    if (!current) return;
    current.delete(own);
    if (current.size === 0) listeners.delete(name);
  });
}

// Sends an event to every window (this one included).
export function emit(event: string, payload?: unknown): Promise<void> {
  return callFacility<void>(Facility.event, EventOp.emit, { event, payload: payload ?? null });
}

// Sends an event to the window with the given label only.
export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return callFacility<void>(Facility.event, EventOp.emitTo, { target, event, payload: payload ?? null });
}
