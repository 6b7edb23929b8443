// Back-end state as the views see it: loaded with a command, then replaced by every payload of the event that
// the program broadcasts when it changes.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { callCommand, insideApp } from "../lib/bridge";
import { listen, type UnlistenFn } from "../lib/event";
import { defaultTermSettings } from "../lib/settings";
import type { Connection, KeysPayload, SessionUsers, Snippet, TermSettings } from "../lib/types";
import { canConnect, effectiveUserMode, userOf, type EffectiveUserMode, type UserContext } from "../lib/users";

// One run per event name: subscribe first, then load, so nothing broadcast in between is lost. A payload is
// newer than any answer still on its way, so such an answer no longer replaces it. When the view goes away
// (or the name changes) late answers are ignored and the subscription ends, even one completing later.
export function useLiveState<T>(event: string, loader: () => Promise<T>, initial: T): T {
  const [value, setValue] = useState<T>(initial);
  const loaderRef = useRef(loader);
  loaderRef.current = loader;

  useEffect(() => {
    let current = true;
    let payloadSeen = false;
    let unlisten: UnlistenFn | undefined;
    // The loader of the render that starts the run, even though it is called once the subscription stands.
    const startLoader = loaderRef.current;

    const load = () => {
      let answer: Promise<T>;
      try {
        answer = startLoader();
      } catch {
        return;
      }
      answer.then(
        (result) => {
          if (current && !payloadSeen && result !== undefined) setValue(() => result);
        },
        () => {
          // A failed load keeps the value; the next event still brings it.
        },
      );
    };

    if (insideApp) {
      listen<T>(event, (payload) => {
        if (!current) return;
        payloadSeen = true;
        setValue(() => payload);
      }).then(
        (stop) => {
          if (!current) {
            stop();
            return;
          }
          unlisten = stop;
          load();
        },
        () => {
          if (current) load();
        },
      );
    } else {
      load();
    }

    return () => {
      current = false;
      unlisten?.();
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
