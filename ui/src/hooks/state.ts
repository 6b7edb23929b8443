// Back-end state as the views see it: loaded with a command, then replaced by every payload of the event that
// the program broadcasts when it changes.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { callCommand, insideApp } from "../lib/bridge";
import { listen, type UnlistenFn } from "../lib/event";
import { defaultTermSettings } from "../lib/settings";
import type { Connection, KeysPayload, SessionUsers, Snippet, TermSettings } from "../lib/types";
import { canConnect, effectiveUserMode, userOf, type EffectiveUserMode, type UserContext } from "../lib/users";

// One run per event name for the whole page, shared by every view that shows that state: subscribe first, then
// load, so nothing broadcast in between is lost. A payload is newer than any answer still on its way, so such an
// answer no longer replaces it. Views that start together (the home's first render) share one load; a view that
// joins a run whose load has finished asks again, for every view of the run. When the last view goes away (or
// changes the name) late answers are ignored and the subscription ends, even one completing later.
interface LiveRun {
  value: unknown;
  known: boolean;
  views: Set<(value: unknown) => void>;
  // Payloads seen so far; an answer is taken only if none came while it was on its way.
  payloads: number;
  // The last load started; an older answer never replaces a newer one's.
  loads: number;
  loading: boolean;
  subscribed: boolean;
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
    return;
  }
  run.loading = true;
  const settle = () => {
    if (load === run.loads) run.loading = false;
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

function joinRun(event: string, loader: () => Promise<unknown>, view: (value: unknown) => void): () => void {
  let run = liveRuns.get(event);
  if (run === undefined) {
    const fresh: LiveRun = {
      value: undefined,
      known: false,
      views: new Set(),
      payloads: 0,
      loads: 0,
      loading: false,
      subscribed: !insideApp,
      ended: false,
    };
    run = fresh;
    liveRuns.set(event, fresh);
    if (insideApp) {
      listen(event, (payload) => {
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
    if (run.known) view(run.value);
    if (run.subscribed && !run.loading) loadRun(run, loader);
  }
  const joined = run;
  joined.views.add(view);
  return () => {
    joined.views.delete(view);
    if (joined.views.size > 0) return;
    joined.ended = true;
    if (liveRuns.get(event) === joined) liveRuns.delete(event);
    joined.unlisten?.();
  };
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
    const leave = joinRun(event, loaderRef.current, (next) => {
      if (current) setValue(() => next as T);
    });
    return () => {
      current = false;
      leave();
    };
  }, [event]);

  return value;
}

export function useTermSettings(): TermSettings {
  return useLiveState("settings-changed", () => callCommand<TermSettings>("settings_get"), defaultTermSettings);
}

const emptyKeyRing: KeysPayload = { keys: [], hasPassword: false };

export function useKeyRing(): KeysPayload {
  return useLiveState("keys-changed", () => callCommand<KeysPayload>("keys_state"), emptyKeyRing);
}

const noSnippets: Snippet[] = [];

export function useSnippets(): Snippet[] {
  return useLiveState("snippets-changed", () => callCommand<Snippet[]>("snippets_list"), noSnippets);
}

const noSessionUsers: SessionUsers = {};

export function useSessionUsers(): SessionUsers {
  return useLiveState("session-users-changed", () => callCommand<SessionUsers>("session_users"), noSessionUsers);
}

// The system user is asked once per page; every view waits on the same answer.
let systemUserAnswer: Promise<string> | undefined;

function systemUserOnce(): Promise<string> {
  if (!systemUserAnswer) {
    systemUserAnswer = callCommand<string | null>("system_user").then(
      (name) => (typeof name === "string" ? name : ""),
      () => "",
    );
  }
  return systemUserAnswer;
}

export function useSystemUser(): string {
  const [name, setName] = useState("");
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
