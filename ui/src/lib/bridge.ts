// The one road from the page to the program: commands, facility operations and the page's readiness, all as
// messages to the "ortivane" script message handler. Every answer is a JSON text {"ok": RESULT} or
// {"err": REJECTION}.
import { host, messageHandler } from "./host";

// Fixed when the script loads: a page opened in a plain browser has no message handler.
export const insideApp: boolean = messageHandler() !== undefined;

export const OUTSIDE_APP_MESSAGE = "Ortivane va aperto come app";

export type BridgeMessage =
  | { kind: "invoke"; cmd: string; args: Record<string, unknown>; eventAnswers?: boolean }
  | { kind: "plugin"; plugin: string; op: string; args: Record<string, unknown> }
  | { kind: "ready" };

// The last large event payload the program numbered. A command whose result is exactly that payload (a store
// command answers with the state it has just announced) is answered {"okEvent": N} instead of sending and
// reading the same megabytes again; the answer is then the very object the event's listeners got.
let shared: { number: number; payload: unknown } | undefined;

export function keepEventPayload(number: number, payload: unknown): void {
  shared = { number, payload };
}

function readEnvelope(reply: unknown): unknown {
  let value: unknown = reply;
  if (typeof reply === "string") {
    try {
      value = JSON.parse(reply);
    } catch {
      throw new Error("risposta non valida");
    }
  }
  if (value !== null && typeof value === "object") {
    if (Object.prototype.hasOwnProperty.call(value, "ok")) return (value as { ok: unknown }).ok;
    if (Object.prototype.hasOwnProperty.call(value, "okEvent")) {
      if (shared !== undefined && shared.number === (value as { okEvent: unknown }).okEvent) return shared.payload;
      throw new Error("risposta non valida");
    }
    if (Object.prototype.hasOwnProperty.call(value, "err")) throw (value as { err: unknown }).err;
  }
  throw new Error("risposta non valida");
}

// Sends one message and settles with the envelope's "ok" value or rejects with its "err" value unchanged. A
// refusal of WebKit itself (no handler answering) rejects with WebKit's error. The message goes as JSON text:
// WebKit copies a text to the program as it is, where a large object (a whole archive) would be copied member
// by member and then written out again as text there.
export function post(message: BridgeMessage): Promise<unknown> {
  const handler = messageHandler();
  if (!insideApp || handler === undefined) return Promise.reject(new Error(OUTSIDE_APP_MESSAGE));
  let text: string;
  try {
    text = JSON.stringify(message);
  } catch (error) {
    return Promise.reject(error);
  }
  return handler.postMessage(text).then(readEnvelope);
}

// The outcome of a message posted before this script ran (see index.html), read like callCommand's.
export function earlyReply<T = unknown>(reply: Promise<unknown>): Promise<T> {
  return reply.then(readEnvelope) as Promise<T>;
}

// Calls one of the program's commands. Never retries, times out, catches or translates: the rejection is the
// command's own (a CommandError record, a plain text, or read_archive_file's record).
export function callCommand<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return post({ kind: "invoke", cmd, args: args ?? {}, eventAnswers: true }) as Promise<T>;
}

// Calls an operation of one of the desktop layer's facilities (windows, events, dialogs, updater, process).
export function callFacility<T = unknown>(plugin: string, op: string, args?: Record<string, unknown>): Promise<T> {
  return post({ kind: "plugin", plugin, op, args: args ?? {} }) as Promise<T>;
}

declare const __TEST_PAGES__: boolean;

// Test builds let the benchmarks call commands exactly as the page does, through this bridge.
if (__TEST_PAGES__) (host as { __ortivaneCall?: typeof callCommand }).__ortivaneCall = callCommand;
