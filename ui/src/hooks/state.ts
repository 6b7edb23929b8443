// Back-end state as the views see it: loaded with a command, then replaced by every payload of the event that
// the program broadcasts when it changes.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { callCommand, insideApp } from "../lib/bridge";
import { listen, type UnlistenFn } from "../lib/event";
import { defaultTermSettings } from "../lib/settings";
import type { Connection, KeysPayload, SessionUsers, Snippet, TermSettings } from "../lib/types";
import { canConnect, effectiveUserMode, userOf, type EffectiveUserMode, type UserContext } from "../lib/users";

// One run per event name for the whole page, shared by every view that shows that state: subscribe first, then
// load, so nothing broadcast in between is lost. A payload is newer than any answer still on its way, so such an
// answer no longer replaces it. Views that start together (the home's first render) share one load; a view that
// joins a run whose load has finished asks again, for every view of the run. When the last view goes away (or
// changes the name) late answers are ignored and the subscription ends, even one completing later. The window's
// start holds the runs the home shows (see useStartStates): while it holds one, a view that joins takes the
// value the run knows instead of asking again, so the home's first render is its only one.
interface LiveRun {
  value: unknown;
  known: boolean;
  views: Set<(value: unknown) => void>;
  // Holds of the window's start: they show nothing but keep the run.
  holds: number;
  // Waiting for the load in flight to settle.
  settled: (() => void)[];
  // Payloads seen so far; an answer is taken only if none came while it was on its way.
  payloads: number;
  // The last load started; an older answer never replaces a newer one's.
  loads: number;
  loading: boolean;
  subscribed: boolean;
  // Settles once the subscription stands and the first load has left.
  asked: Promise<unknown>;
  ended: boolean;
  unlisten?: UnlistenFn;
}

const liveRuns = new Map<string, LiveRun>();

function publish(run: LiveRun, value: unknown): void {
  run.value = value;
  run.known = true;
  for (const view of [...run.views]) view(value);
}

function loadRun(run: LiveRun, loader: () => Promise<unknown>): void {
  const load = ++run.loads;
  const payloads = run.payloads;
  let answer: Promise<unknown>;
  try {
    answer = loader();
  } catch {
    for (const done of run.settled.splice(0)) done();
    return;
  }
  run.loading = true;
  const settle = () => {
    if (load !== run.loads) return;
    run.loading = false;
    for (const done of run.settled.splice(0)) done();
  };
  answer.then(
    (result) => {
      settle();
      if (!run.ended && load === run.loads && payloads === run.payloads && result !== undefined) publish(run, result);
    },
    () => {
      // A failed load keeps the value; the next event still brings it.
      settle();
    },
  );
}

// A view, or a hold (null) that shows nothing but keeps the run and its value for the views that join.
function joinRun(event: string, loader: () => Promise<unknown>, view: ((value: unknown) => void) | null): LiveRun {
  let run = liveRuns.get(event);
  if (run === undefined) {
    const fresh: LiveRun = {
      value: undefined,
      known: false,
      views: new Set(),
      holds: 0,
      settled: [],
      payloads: 0,
      loads: 0,
      loading: false,
      subscribed: !insideApp,
      asked: Promise.resolve(),
      ended: false,
    };
    run = fresh;
    liveRuns.set(event, fresh);
    if (insideApp) {
      fresh.asked = listen(event, (payload) => {
        if (fresh.ended) return;
        fresh.payloads += 1;
        publish(fresh, payload);
      }).then(
        (stop) => {
          if (fresh.ended) {
            stop();
            return;
          }
          fresh.unlisten = stop;
          fresh.subscribed = true;
          loadRun(fresh, loader);
        },
        () => {
          if (fresh.ended) return;
          fresh.subscribed = true;
          loadRun(fresh, loader);
        },
      );
    } else {
      loadRun(fresh, loader);
    }
  } else {
    if (run.known) view?.(run.value);
    if (run.subscribed && !run.loading && !(run.holds > 0 && run.known)) loadRun(run, loader);
  }
  if (view) run.views.add(view);
  else run.holds += 1;
  return run;
}

function leaveRun(event: string, run: LiveRun, view: ((value: unknown) => void) | null): void {
  if (view) run.views.delete(view);
  else run.holds -= 1;
  if (run.views.size > 0 || run.holds > 0) return;
  run.ended = true;
  if (liveRuns.get(event) === run) liveRuns.delete(event);
  run.unlisten?.();
}

// Resolves once the run's load in flight (or the one its subscription is about to start) has settled.
function runSettled(run: LiveRun): Promise<void> {
  if (run.subscribed && !run.loading) return Promise.resolve();
  return new Promise((resolve) => run.settled.push(resolve));
}

export function useLiveState<T>(event: string, loader: () => Promise<T>, initial: T): T {
  const [value, setValue] = useState<T>(() => {
    const run = liveRuns.get(event);
    return run?.known ? (run.value as T) : initial;
  });
  const loaderRef = useRef(loader);
  loaderRef.current = loader;

  useEffect(() => {
    let current = true;
    // The loader of the render that starts the run, even though it is called once the subscription stands.
    const view = (next: unknown) => {
      if (current) setValue(() => next as T);
    };
    const run = joinRun(event, loaderRef.current, view);
    return () => {
      current = false;
      leaveRun(event, run, view);
    };
  }, [event]);

  return value;
}

const loadSettings = () => callCommand<TermSettings>("settings_get");

export function useTermSettings(): TermSettings {
  return useLiveState("settings-changed", loadSettings, defaultTermSettings);
}

const emptyKeyRing: KeysPayload = { keys: [], hasPassword: false };

export function useKeyRing(): KeysPayload {
  return useLiveState("keys-changed", () => callCommand<KeysPayload>("keys_state"), emptyKeyRing);
}

const noSnippets: Snippet[] = [];

const loadSnippets = () => callCommand<Snippet[]>("snippets_list");

export function useSnippets(): Snippet[] {
  return useLiveState("snippets-changed", loadSnippets, noSnippets);
}

const noSessionUsers: SessionUsers = {};

const loadSessionUsers = () => callCommand<SessionUsers>("session_users");

export function useSessionUsers(): SessionUsers {
  return useLiveState("session-users-changed", loadSessionUsers, noSessionUsers);
}

// The system user is asked once per page; every view waits on the same answer, and one that starts after it
// came shows it from its first render.
let systemUserAnswer: Promise<string> | undefined;
let systemUserName: string | undefined;

function systemUserOnce(): Promise<string> {
  if (!systemUserAnswer) {
    systemUserAnswer = callCommand<string | null>("system_user").then(
      (name) => (typeof name === "string" ? name : ""),
      () => "",
    );
    void systemUserAnswer.then((name) => (systemUserName = name));
  }
  return systemUserAnswer;
}

// Unit tests start many pages in one.
export function forgetSystemUser(): void {
  systemUserAnswer = undefined;
  systemUserName = undefined;
}

export function useSystemUser(): string {
  const [name, setName] = useState(() => systemUserName ?? "");
  useEffect(() => {
    let current = true;
    void systemUserOnce().then((text) => {
      if (current) setName(text);
    });
    return () => {
      current = false;
    };
  }, []);
  return name;
}

export interface UserResolver {
  mode: EffectiveUserMode;
  system: string;
  userOf: (connection: Connection) => string;
  canConnect: (connection: Connection) => boolean;
}

// The same resolver while its inputs stay the same, so that lists derived through it (a search over thousands
// of hosts) are not derived again at every render.
export function useUserResolver(): UserResolver {
  const settings = useTermSettings();
  const system = useSystemUser();
  const sessionUsers = useSessionUsers();
  const mode = effectiveUserMode(settings);
  const defaultUser = settings.defaultUser;
  return useMemo(() => {
    const context: UserContext = { mode, system, defaultUser, sessionUsers };
    return {
      mode,
      system,
      userOf: (connection: Connection) => userOf(connection, context),
      canConnect: (connection: Connection) => canConnect(connection, context),
    };
  }, [mode, system, defaultUser, sessionUsers]);
}

// The states the home shows besides the host store. Asked together with it, so that their answers do not each
// render the whole home again.
const startStates: readonly (readonly [string, () => Promise<unknown>])[] = [
  ["settings-changed", loadSettings],
  ["session-users-changed", loadSessionUsers],
  ["snippets-changed", loadSnippets],
];

export interface StartStates {
  // False until every state the home shows has answered its first load (or failed it): the home waits for it
  // as it waits for the host store, and renders once, with all of them.
  ready: boolean;
  // Lets the runs go once the views of that render have joined them (and taken these answers instead of
  // asking again); the window's unmounting lets them go too.
  taken: () => void;
}

interface StartHold {
  asked: Promise<unknown>;
  settled: Promise<unknown>;
  release: () => void;
}

function holdStartStates(): StartHold {
  const runs = startStates.map(([event, loader]) => [event, joinRun(event, loader, null)] as const);
  let held = true;
  return {
    asked: Promise.all(runs.map(([, run]) => run.asked)),
    settled: Promise.all([systemUserOnce(), ...runs.map(([, run]) => runSettled(run))]),
    release: () => {
      if (!held) return;
      held = false;
      for (const [event, run] of runs) leaveRun(event, run, null);
    },
  };
}

let earlyHold: StartHold | undefined;

// Asks the home's states before the window's first render, when nothing stands between the page's start and
// the home, so their answers can come back before the page's first frame; the window's root takes them over.
// Settles once they have left.
export function askStartStatesEarly(): Promise<unknown> {
  earlyHold ??= holdStartStates();
  return earlyHold.asked;
}

export function useStartStates(): StartStates {
  const [ready, setReady] = useState(false);
  const release = useRef<() => void>(() => undefined);
  useLayoutEffect(() => {
    let current = true;
    const hold = earlyHold ?? holdStartStates();
    earlyHold = undefined;
    release.current = hold.release;
    void hold.settled.then(() => {
      if (current) setReady(true);
    });
    return () => {
      current = false;
      hold.release();
    };
  }, []);
  const taken = useRef(() => release.current()).current;
  return { ready, taken };
}
