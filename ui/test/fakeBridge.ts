// A stand-in for the program's script message handler, which exists only inside WebKitGTK: it records every
// message and lets the test answer each one by hand, in any order, with the same JSON envelopes.

export interface PendingMessage {
  message: { kind: string; cmd?: string; plugin?: string; op?: string; args?: Record<string, unknown> };
  answer(result: unknown): void;
  reject(error: unknown): void;
  // Any envelope the program could send (e.g. {okEvent: N}).
  reply(envelope: unknown): void;
}

export class FakeBridge {
  readonly messages: PendingMessage[] = [];
  // Messages answered at once, by command name (e.g. "ready" or plugin calls the test does not care about).
  readonly autoAnswers = new Map<string, unknown>();

  // What the page posted, as it posted it (the envelope's JSON text).
  readonly posted: unknown[] = [];

  postMessage = (posted: PendingMessage["message"] | string): Promise<unknown> =>
    new Promise((resolve) => {
      this.posted.push(posted);
      const message: PendingMessage["message"] = typeof posted === "string" ? JSON.parse(posted) : posted;
      const pending: PendingMessage = {
        message,
        answer: (result) => resolve(JSON.stringify({ ok: result ?? null })),
        reject: (error) => resolve(JSON.stringify({ err: error })),
        reply: (envelope) => resolve(JSON.stringify(envelope)),
      };
      const name = message.cmd ?? (message.op ? `${message.plugin}.${message.op}` : message.kind);
      if (this.autoAnswers.has(name)) pending.answer(this.autoAnswers.get(name));
      else this.messages.push(pending);
    });

  // The unanswered calls of one command, oldest first.
  commands(cmd: string): PendingMessage[] {
    return this.messages.filter((m) => m.message.kind === "invoke" && m.message.cmd === cmd);
  }

  take(cmd: string): PendingMessage {
    const index = this.messages.findIndex((m) => m.message.kind === "invoke" && m.message.cmd === cmd);
    if (index < 0) throw new Error(`no pending ${cmd}`);
    return this.messages.splice(index, 1)[0];
  }

  install(label = "main"): void {
    const scope = globalThis as Record<string, unknown>;
    scope.webkit = { messageHandlers: { ortivane: this } };
    scope.__ORTIVANE_WINDOW__ = { label };
  }
}

interface EventEntry {
  dispatch(name: string, payload: unknown, tally?: number): void;
  dispatchText(name: string, text: string, number: number): void;
  dispatchDelta(name: string, base: number, pieces: unknown, number: number): void;
}

export function eventEntry(): EventEntry {
  return (globalThis as unknown as { __ortivane: EventEntry }).__ortivane;
}

// The program delivering an event to this page (a large payload goes as its text, with its number).
export function deliverEvent(name: string, payload: unknown, number?: number): void {
  if (number === undefined) eventEntry().dispatch(name, payload);
  else eventEntry().dispatchText(name, JSON.stringify(payload), number);
}
