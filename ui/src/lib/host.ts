// What the page's global scope may hold: the program's script message handler, the window label injected at
// document start, the event entry point the program calls, and the browser's language list. Typed here so the
// rest of lib/ stays free of the DOM's declarations.

export interface ScriptMessageHandler {
  // WebKit's message handler with reply: resolves with the program's answer.
  postMessage(message: unknown): Promise<unknown>;
}

export interface EventEntry {
  dispatch(name: string, payload: unknown): void;
  dispatchText(name: string, text: string, number: number): void;
  dispatchDelta(name: string, base: number, pieces: unknown, number: number): void;
}

export interface HostGlobal {
  webkit?: { messageHandlers?: { ortivane?: ScriptMessageHandler } };
  __ORTIVANE_WINDOW__?: { label?: string };
  __ortivane?: EventEntry;
  // Requests the page's first script sent before the boot script ran: the program's raw replies.
  __ortivaneBoot?: { portableInfo?: Promise<unknown> };
  navigator?: { languages?: readonly string[]; language?: string };
}

export const host = globalThis as unknown as HostGlobal;

export function messageHandler(): ScriptMessageHandler | undefined {
  return host.webkit?.messageHandlers?.ortivane;
}

// The console without the DOM's declarations.
export function reportError(...data: unknown[]): void {
  (globalThis as { console?: { error(...data: unknown[]): void } }).console?.error(...data);
}
