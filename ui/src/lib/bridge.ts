// The one road from the page to the program: commands, facility operations and the page's readiness, all as
// messages to the "ortivane" script message handler. Every answer is a JSON text {"ok": RESULT} or
// {"err": REJECTION}.
import { host, messageHandler } from "./host";
import { heldPieces, indexLongestArray, textPieces, type HeldPayload, type Piece } from "./pieces";

// Fixed when the script loads: a page opened in a plain browser has no message handler.
export const insideApp: boolean = messageHandler() !== undefined;

export const OUTSIDE_APP_MESSAGE = "Ortivane va aperto come app";

export type BridgeMessage =
  | { kind: "invoke"; cmd: string; args: Record<string, unknown>; eventAnswers?: boolean }
  | { kind: "plugin"; plugin: string; op: string; args: Record<string, unknown> }
  | { kind: "ready" };

// The last large payload the program numbered (an event's or an answer's), with its text. A command whose
// result is exactly that payload (a store command answers with the state it has just announced) is answered
// {"okEvent": N} instead of sending and reading the same megabytes again; the answer is then the very object
// the event's listeners got. Large arguments and later events travel as pieces of its text.
let shared: { number: number; held: HeldPayload } | undefined;

export function keepPayload(number: number, held: HeldPayload): void {
  shared = { number, held };
}

// Finds where the held payload's long list lies, in a task of its own once the page is free: when the page has
// just sent pieces of it (the program is then busy saving), has just read a changed payload whole, or has an edit
// on screen that it will save, so that the change that follows is read element by element and a save tells the
// held records by their places. Never at start, where it would delay the first paint.
export function indexHeldSoon(): void {
  const kept = shared;
  if (kept === undefined || kept.held.index !== undefined) return;
  later(() => {
    if (shared === kept && kept.held.index === undefined) kept.held.index = indexLongestArray(kept.held.text) ?? null;
  });
}

function later(run: () => void): void {
  (globalThis as unknown as { setTimeout(run: () => void, ms: number): unknown }).setTimeout(run, 0);
}

// Commands posted and not yet answered, and work put off until none is.
let inFlight = 0;
let afterAnswers: (() => void)[] = [];

// Runs `task` in a task of its own once no command waits for its answer: work a change brings that no answer
// needs (joining a large text) then never delays one.
export function whenAnswered(task: () => void): void {
  if (inFlight === 0) later(task);
  else afterAnswers.push(task);
}

function answered(): void {
  if (--inFlight > 0 || afterAnswers.length === 0) return;
  const tasks = afterAnswers;
  afterAnswers = [];
  later(() => tasks.forEach((task) => task()));
}

// The numbered payload the page holds, when it is that one.
export function heldPayload(number: number): HeldPayload | undefined {
  return shared !== undefined && shared.number === number ? shared.held : undefined;
}

// Arguments from this size on may go as pieces of the payload the page holds.
export const LARGE_ARGUMENT = 64 * 1024;

const NUMBERED = /^\{"number":(\d+),"ok":/;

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
    if (Object.prototype.hasOwnProperty.call(value, "ok")) {
      const ok = (value as { ok: unknown }).ok;
      // A large answer the program numbered: its text lies between the prefix and the closing brace.
      if (typeof reply === "string") {
        const number = NUMBERED.exec(reply);
        if (number !== null && (value as { number?: unknown }).number === Number(number[1]))
          keepPayload(Number(number[1]), { text: reply.slice(number[0].length, -1), value: ok });
      }
      return ok;
    }
    if (Object.prototype.hasOwnProperty.call(value, "okEvent")) {
      if (shared !== undefined && shared.number === (value as { okEvent: unknown }).okEvent) return shared.held.value;
      throw new Error("risposta non valida");
    }
    if (Object.prototype.hasOwnProperty.call(value, "err")) throw (value as { err: unknown }).err;
  }
  throw new Error("risposta non valida");
}

function isResend(reply: unknown): boolean {
  return reply === '{"resend":true}';
}

// A message as JSON text, written as JSON.stringify would write it, and, when the page holds a numbered payload,
// the same message with its large arguments as pieces of that payload's text (undefined when none is). An
// argument whose long list holds the held payload's own records is told by those records' places in the held
// text, without being written whole; the whole text is then written only if the program asks for it.
function messageTexts(message: BridgeMessage): { whole: () => string; pieces?: string } {
  if (message.kind !== "invoke" || shared === undefined) {
    const text = JSON.stringify(message);
    return { whole: () => text };
  }
  const base = { number: shared.number, held: shared.held };
  const args: (string | (() => string))[] = [];
  const kept: string[] = [];
  const deltas: string[] = [];
  const told = (name: string, pieces: Piece[]) =>
    deltas.push(JSON.stringify(name) + ":" + JSON.stringify({ base: base.number, pieces }));
  for (const [name, value] of Object.entries(message.args)) {
    const fromHeld = heldPieces(value, base.held);
    if (fromHeld !== undefined) {
      args.push(() => JSON.stringify(name) + ":" + JSON.stringify(value));
      told(name, fromHeld);
      continue;
    }
    const text = JSON.stringify(value) as string | undefined;
    if (text === undefined) continue;
    const entry = JSON.stringify(name) + ":" + text;
    args.push(entry);
    const pieces = text.length >= LARGE_ARGUMENT ? textPieces(text, base.held.text) : undefined;
    if (pieces === undefined) kept.push(entry);
    else told(name, pieces);
  }
  const head = `{"kind":"invoke","cmd":${JSON.stringify(message.cmd)},"args":{`;
  const tail = message.eventAnswers === undefined ? "}" : `},"eventAnswers":${JSON.stringify(message.eventAnswers)}`;
  const whole = () => head + args.map((arg) => (typeof arg === "string" ? arg : arg())).join(",") + tail + "}";
  if (deltas.length === 0) {
    const text = whole();
    return { whole: () => text };
  }
  return { whole, pieces: head + kept.join(",") + tail + `,"deltas":{${deltas.join(",")}}}` };
}

// Sends one message and settles with the envelope's "ok" value or rejects with its "err" value unchanged. A
// refusal of WebKit itself (no handler answering) rejects with WebKit's error. The message goes as JSON text:
// WebKit copies a text to the program as it is, where a large object (a whole archive) would be copied member
// by member and then written out again as text there. Large arguments go as pieces of the payload the page
// holds when that is much shorter; when the program no longer knows that payload it asks for the whole text.
export function post(message: BridgeMessage): Promise<unknown> {
  const handler = messageHandler();
  if (!insideApp || handler === undefined) return Promise.reject(new Error(OUTSIDE_APP_MESSAGE));
  let texts: { whole: () => string; pieces?: string };
  try {
    texts = messageTexts(message);
  } catch (error) {
    return Promise.reject(error);
  }
  inFlight++;
  let sent: Promise<unknown>;
  if (texts.pieces === undefined) {
    sent = handler.postMessage(texts.whole());
  } else {
    const pieces = handler.postMessage(texts.pieces);
    indexHeldSoon();
    sent = pieces.then((reply) => (isResend(reply) ? handler.postMessage(texts.whole()) : reply));
  }
  return sent.finally(answered).then(readEnvelope);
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
