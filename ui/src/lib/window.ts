// The current window: its label, the events addressed to it, its close request, closing and destroying it,
// and the page's readiness.
import { callFacility, insideApp, post } from "./bridge";
import { listen, type EventHandler, type UnlistenFn } from "./event";
import { host, reportError } from "./host";
import { CLOSE_REQUESTED_EVENT, Facility, WindowOp } from "./ops";

export interface CloseRequestedEvent {
  preventDefault(): void;
  readonly defaultPrevented: boolean;
}

export type CloseRequestedHandler = (event: CloseRequestedEvent) => void | Promise<void>;

export interface CurrentWindow {
  readonly label: string;
  // Events addressed to this window (the program delivers to a page only what is meant for its window).
  listen<T = unknown>(name: string, handler: EventHandler<T>): Promise<UnlistenFn>;
  onCloseRequested(handler: CloseRequestedHandler): Promise<UnlistenFn>;
  close(): Promise<void>;
  destroy(): Promise<void>;
}

export function windowLabel(): string {
  return host.__ORTIVANE_WINDOW__?.label || "main";
}

const closeHandlers = new Set<CloseRequestedHandler>();

// Runs every close handler (each may hold the close while it finishes, or prevent it), then destroys the
// window unless one of them prevented the close.
async function handleCloseRequest(): Promise<void> {
  let prevented = false;
  const event: CloseRequestedEvent = {
    preventDefault() {
      prevented = true;
    },
    get defaultPrevented() {
      return prevented;
    },
  };
  for (const handler of [...closeHandlers]) {
    try {
      await handler(event);
    } catch (error) {
      reportError("close handler failed", error);
    }
  }
  if (!prevented) await currentWindow.destroy();
}

void listen(CLOSE_REQUESTED_EVENT, () => {
  void handleCloseRequest().catch((error) => reportError("closing the window failed", error));
});

export const currentWindow: CurrentWindow = {
  get label() {
    return windowLabel();
  },
  listen,
  onCloseRequested(handler) {
    closeHandlers.add(handler);
    return Promise.resolve(() => {
      closeHandlers.delete(handler);
    });
  },
  close() {
    return callFacility<void>(Facility.window, WindowOp.close);
  },
  destroy() {
    return callFacility<void>(Facility.window, WindowOp.destroy);
  },
};

export function getCurrentWindow(): CurrentWindow {
  return currentWindow;
}

let readySent = false;
let afterReady: (() => void)[] = [];

// Tells the program that this page's listeners exist, so it sends the events it held back. Once per page.
export function markPageReady(): void {
  if (readySent || !insideApp) return;
  readySent = true;
  post({ kind: "ready" }).catch((error) => reportError("ready not delivered", error));
  const runs = afterReady;
  afterReady = [];
  for (const run of runs) run();
}

// Runs `run` once the page has told the program it is ready (at once when it has). The program answers a page
// that is not ready yet in whole texts it does not number, so a command whose large answer the page should hold
// (the host store's state, which later saves and events are told as pieces of) is sent after "ready".
export function whenPageReady(run: () => void): void {
  if (readySent || !insideApp) run();
  else afterReady.push(run);
}
