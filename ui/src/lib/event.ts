// Events from the program and from other windows. The program calls window.__ortivane.dispatch(NAME, PAYLOAD)
// for every event meant for this window; listeners are kept here.
import { callFacility, keepEventPayload } from "./bridge";
import { host, reportError } from "./host";
import { EventOp, Facility } from "./ops";

export type UnlistenFn = () => void;
export type EventHandler<T = unknown> = (payload: T) => void;

const listeners = new Map<string, Set<EventHandler>>();

// Delivers one event to the listeners present when it arrives; a listener that throws does not keep the
// others from hearing it. A numbered payload is kept first: an answer may name it (see the bridge).
export function deliver(name: string, payload: unknown, number?: number): void {
  if (typeof number === "number") keepEventPayload(number, payload);
  const set = listeners.get(name);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (error) {
      reportError(`listener of "${name}" failed`, error);
    }
  }
}

host.__ortivane = { dispatch: deliver };

// Subscribes to an event by name. The subscription is in place when the promise settles; the returned
// function ends it (calling it twice is harmless).
export function listen<T = unknown>(name: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const own = (payload: unknown) => handler(payload as T);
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
