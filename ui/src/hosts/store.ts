// One window's copy of the host store: loaded at start, edited locally at once, saved one second after the
// last edit, polled every three seconds and on focus, and flushed before anything that could lose an edit. Edits
// stay this window's until a save of them succeeds: a failed one is tried again, and no state from elsewhere
// replaces them meanwhile.
import { useLayoutEffect, useMemo, useState } from "preact/hooks";
import { callCommand, indexHeldSoon, insideApp } from "../lib/bridge";
import { listen, type UnlistenFn } from "../lib/event";
import { host } from "../lib/host";
import { translate } from "../lib/translate";
import { getCurrentWindow, whenPageReady } from "../lib/window";
import { gainedHosts, keepsLastHosts, sameJson, withUnchangedRecords, type Archive, type StoreInfo } from "./model";

declare const __TEST_PAGES__: boolean;

export const SAVE_DELAY_MS = 1000;
export const POLL_INTERVAL_MS = 3000;
// After a failed save the edits wait this long before the next try, the rhythm of the polls they hold back.
export const RETRY_DELAY_MS = POLL_INTERVAL_MS;

export type Change = (archive: Archive) => Archive;

// What the views show of a state beside the archive the window holds.
const shown = ({ root, isInternal, error }: StoreInfo) => ({ root, isInternal, error });

// What the controller needs of the page, so tests can hand it their own.
export interface StoreEnvironment {
  call<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, handler: (payload: T) => void): Promise<UnlistenFn>;
  onCloseRequested(handler: () => Promise<void>): Promise<UnlistenFn>;
  untitled: string;
  // The window's store_start sent the page's own way (once the program knows the page is ready, so the state comes
  // numbered and saves can be told as pieces of it); without it, `call` sends it.
  started?(): Promise<StoreInfo> | undefined;
}

export class HostStoreController {
  state: StoreInfo | null = null;
  archive: Archive | null = null;
  private timer: ReturnType<typeof setTimeout> | undefined;
  // Saves on their way (a flush while one runs sends another).
  private saving = 0;
  // The ids of the hosts the folder held when this window last took its state: a host outside this set that
  // turns up while this window holds edits was added elsewhere and is kept, not saved away.
  private known = new Set<string>();
  // The last state whose hosts `known` holds, all of them.
  private heard: StoreInfo | null = null;
  private poller: ReturnType<typeof setInterval> | undefined;
  private stops: UnlistenFn[] = [];
  private stopped = false;
  private readonly onFocus = () => this.poll();
  private readonly onBlur = () => void this.flush().catch(() => undefined);

  constructor(
    private readonly env: StoreEnvironment,
    private readonly changed: () => void,
  ) {}

  get pending(): boolean {
    return this.timer !== undefined;
  }

  get busy(): boolean {
    return this.pending || this.saving > 0;
  }

  start(): void {
    const first = this.env.started?.() ?? this.env.call<StoreInfo>("store_start", { untitled: this.env.untitled });
    void first
      .then((info) => this.apply(info, true))
      .catch(() => undefined);
    this.poller = setInterval(() => this.poll(), POLL_INTERVAL_MS);
    window.addEventListener("focus", this.onFocus);
    window.addEventListener("blur", this.onBlur);
    const keep = (stop: Promise<UnlistenFn>) =>
      void stop.then((unlisten) => (this.stopped ? unlisten() : this.stops.push(unlisten))).catch(() => undefined);
    keep(this.env.listen<StoreInfo>("store-changed", (info) => this.received(info)));
    keep(this.env.onCloseRequested(() => this.flush()));
  }

  stop(): void {
    this.stopped = true;
    clearInterval(this.poller);
    clearTimeout(this.timer);
    this.timer = undefined;
    window.removeEventListener("focus", this.onFocus);
    window.removeEventListener("blur", this.onBlur);
    for (const unlisten of this.stops.splice(0)) unlisten();
  }

  private apply(info: StoreInfo, adopt: boolean): void {
    if (this.stopped || !info || typeof info !== "object") return;
    // A folder that cannot be used now is no news about the hosts: the window keeps the ones it holds, and with
    // them its tabs.
    if (keepsLastHosts(info) && this.archive !== null) adopt = false;
    const before = this.state;
    this.state = info;
    if (adopt) {
      this.archive = withUnchangedRecords(this.archive, info.archive);
      this.known = new Set(info.archive.connections.map((host) => host.id));
      this.heard = info;
    } else if (before !== null && sameJson(shown(before), shown(info))) {
      // A save's answer shows only through the folder, its kind and the error: the same ones draw nothing new.
      return;
    }
    this.changed();
  }

  private received(info: StoreInfo): void {
    if (!this.busy) {
      this.apply(info, true);
      return;
    }
    // Edits of this window win, but hosts that another window or computer added are not dropped by them.
    if (this.archive && info?.archive) {
      const gained = gainedHosts(this.archive, this.known, info.archive);
      for (const host of info.archive.connections) this.known.add(host.id);
      this.heard = info;
      if (gained.length > 0) {
        this.archive = { ...this.archive, connections: [...this.archive.connections, ...gained] };
        this.changed();
      }
    }
  }

  update = (change: Change): void => {
    if (this.archive === null || this.stopped) return;
    this.archive = change(this.archive);
    clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.flush().catch(() => undefined), SAVE_DELAY_MS);
    this.changed();
    // The held state is indexed in the pause before the save, once the edit is on screen.
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => indexHeldSoon());
  };

  // Sends the pending edits at once. Rejects when they were not saved (the answer's error, or the refusal of the
  // call); they then stay pending and are tried again after a pause, or by the next flush.
  flush = async (): Promise<void> => {
    if (!this.pending) return;
    clearTimeout(this.timer);
    this.timer = undefined;
    if (this.archive === null) return;
    const sent = this.archive;
    // Its hosts are in the folder once this lands: when the change announcing them comes back before the answer,
    // a host made here and removed meanwhile is not taken for one added elsewhere.
    for (const host of sent.connections) this.known.add(host.id);
    this.saving += 1;
    let info: StoreInfo;
    try {
      info = await this.env.call<StoreInfo>("store_save", { archive: sent });
    } catch (error) {
      this.retry();
      throw error;
    } finally {
      this.saving -= 1;
    }
    // The answer is most often the state this window has just heard, whose hosts it knows already.
    if (info !== this.heard) for (const host of info.archive.connections) this.known.add(host.id);
    this.apply(info, false);
    // A save that wrote clears the store's error; one still standing says these edits did not land.
    if (info.error) {
      this.retry();
      throw info.error;
    }
  };

  // The edits wait again, for a new try after the pause unless an edit or a flush sends them sooner.
  private retry(): void {
    if (this.stopped || this.timer !== undefined) return;
    this.timer = setTimeout(() => void this.flush().catch(() => undefined), RETRY_DELAY_MS);
  }

  poll(): void {
    if (this.busy || this.stopped) return;
    void this.env.call("store_poll").catch(() => undefined);
  }

  // Reload shows the folder's state again: edits that cannot be saved stay (it rejects with the reason) rather
  // than go for a state the window already had. Choosing a folder goes ahead, the edits along as `current`.
  private async rooted(cmd: string, args?: () => Record<string, unknown>, leaving = false): Promise<void> {
    if (leaving) await this.flush().catch(() => undefined);
    else await this.flush();
    const info = await this.env.call<StoreInfo>(cmd, args?.());
    this.apply(info, true);
  }

  chooseRoot = (root: string): Promise<void> =>
    this.rooted("store_choose_root", () => ({ root, current: this.archive }), true);
  useInternal = (): Promise<void> => this.rooted("store_use_internal", undefined, true);
  reload = (): Promise<void> => this.rooted("store_reload");
  reveal = (): Promise<void> => this.env.call<void>("store_reveal");
}

export interface HostStore {
  state: StoreInfo | null;
  archive: Archive | null;
  update: (change: Change) => void;
  flush: () => Promise<void>;
  chooseRoot: (root: string) => Promise<void>;
  useInternal: () => Promise<void>;
  reload: () => Promise<void>;
  reveal: () => Promise<void>;
}

function pageEnvironment(): StoreEnvironment {
  const untitled = translate("Senza nome");
  return {
    call: (cmd, args) => callCommand(cmd, args),
    listen: (event, handler) => listen(event, handler),
    onCloseRequested: (handler) => getCurrentWindow().onCloseRequested(() => handler()),
    untitled,
    started: () =>
      new Promise<StoreInfo>((resolve, reject) =>
        whenPageReady(() => callCommand<StoreInfo>("store_start", { untitled }).then(resolve, reject)),
      ),
  };
}

export function useHostStore(environment?: StoreEnvironment): HostStore {
  const [, setVersion] = useState(0);
  const controller = useMemo(
    () => new HostStoreController(environment ?? pageEnvironment(), () => setVersion((v) => v + 1)),
    [],
  );
  // Started right after the first render rather than after the first frame: the home waits for the answer.
  useLayoutEffect(() => {
    if (!insideApp && !environment) return;
    controller.start();
    // Test builds let the benchmarks edit and save through the window's own store, as its views do.
    if (__TEST_PAGES__) (host as { __ortivaneHostStore?: HostStoreController }).__ortivaneHostStore = controller;
    return () => controller.stop();
  }, [controller]);
  return {
    state: controller.state,
    archive: controller.archive,
    update: controller.update,
    flush: controller.flush,
    chooseRoot: controller.chooseRoot,
    useInternal: controller.useInternal,
    reload: controller.reload,
    reveal: controller.reveal,
  };
}
