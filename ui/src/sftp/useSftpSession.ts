// One SFTP tab's session as the program keeps it: its state and the question its connection waits on. The tab
// attaches by its id (events first, then the snapshot), so a reload or a move to another window finds the
// session as it was; only an idle tab connects by itself. The running transfer is the bar's own (useTransfer).
import { useEffect, useRef, useState } from "preact/hooks";
import { useUserResolver } from "../hooks/state";
import { useLatest } from "../kit/Modal";
import { callCommand, insideApp } from "../lib/bridge";
import { listen, type UnlistenFn } from "../lib/event";
import { translate } from "../lib/translate";
import type { Connection, PromptRequest } from "../lib/types";
import { confirmUser } from "../vault/secrets";
import { readState, type SftpConnState, type SftpSnapshot } from "./model";

export interface SftpSession {
  state: SftpConnState;
  localError: string | null;
  prompt: PromptRequest | null;
  askUser: boolean;
  canConnect: boolean;
  connect(): Promise<void>;
  disconnect(): void;
  answer(answers: string[] | null): void;
  userDone(named: boolean): void;
  cancelTransfer(): void;
}

interface TabPayload {
  id?: unknown;
}

export function useSftpSession(id: string, connection: Connection): SftpSession {
  const users = useUserResolver();
  const [state, setState] = useState<SftpConnState>({ kind: "idle" });
  const [localError, setLocalError] = useState<string | null>(null);
  const [prompt, setPrompt] = useState<PromptRequest | null>(null);
  const [askUser, setAskUser] = useState(false);
  const live = useRef(true);
  const latest = useLatest({ connection, users });

  const connect = async () => {
    setLocalError(null);
    const host = latest.current.connection;
    const user = await callCommand<string | null>("connection_user", { connection: host }).catch(() => "");
    if (!live.current) return;
    if (typeof user !== "string" || user === "") {
      setAskUser(true);
      return;
    }
    if (host.requireBiometrics === true) {
      const refusal = await confirmUser(translate("Aprire SFTP su %@", host.name));
      if (!live.current) return;
      if (refusal !== null) {
        setLocalError(refusal);
        return;
      }
    }
    await callCommand("sftp_connect", { id, connection: latest.current.connection }).catch(() => undefined);
  };
  const connectRef = useLatest(connect);

  useEffect(() => {
    live.current = true;
    if (!insideApp) return;
    const stops: UnlistenFn[] = [];
    const mine = (payload: unknown) => (payload as TabPayload | null)?.id === id;
    const follow = (name: string, handler: (payload: Record<string, unknown>) => void) =>
      listen<Record<string, unknown>>(name, (payload) => {
        if (live.current && mine(payload)) handler(payload);
      }).then((stop) => {
        if (live.current) stops.push(stop);
        else stop();
      });

    // An event is newer than a snapshot still on its way: the snapshot does not overwrite what one brought.
    let stateSeen = false;
    let promptSeen = false;
    void Promise.all([
      follow("sftp-state", (payload) => {
        stateSeen = true;
        setState(readState(payload.state));
      }),
      follow("sftp-prompt", (payload) => {
        promptSeen = true;
        setPrompt((payload.prompt as PromptRequest | null) ?? null);
      }),
    ]).then(async () => {
      const snapshot = await callCommand<SftpSnapshot>("sftp_snapshot", { id }).catch(() => null);
      if (!live.current || !snapshot) return;
      if (!promptSeen) setPrompt(snapshot.prompt ?? null);
      if (stateSeen) return;
      const attached = readState(snapshot.state);
      setState(attached);
      const { users: resolver, connection: host } = latest.current;
      if (attached.kind === "idle" && resolver.canConnect(host)) void connectRef.current();
    });

    return () => {
      live.current = false;
      for (const stop of stops.splice(0)) stop();
    };
  }, [id]);

  return {
    state,
    localError,
    prompt,
    askUser,
    canConnect: users.canConnect(connection),
    connect: () => connectRef.current(),
    disconnect: () => void callCommand("sftp_disconnect", { id }).catch(() => undefined),
    answer: (answers) => {
      const pending = prompt;
      setPrompt(null);
      if (pending) void callCommand("sftp_answer", { promptId: pending.promptId, answers }).catch(() => undefined);
    },
    userDone: (named) => {
      setAskUser(false);
      if (named) void connectRef.current();
    },
    cancelTransfer: () => void callCommand("sftp_cancel", { id }).catch(() => undefined),
  };
}
