// The status bar of a terminal or SFTP tab: whether it shows, its dot, its text and its one button.
import type { Translate } from "../lib/translate";
import type { CommandError } from "../lib/types";

// The session states both kinds of tab go through; only a terminal reconnects by itself.
export type SessionState =
  | { kind: "idle" }
  | { kind: "connecting" }
  | { kind: "connected"; subtitle: string }
  | { kind: "reconnecting"; attempt: number }
  | { kind: "failed"; message: CommandError };

export interface StatusView {
  shown: boolean;
  dot: string;
  text: string;
  // The text tells of a failure (shown in red where the tab marks it).
  error: boolean;
  // While a session runs the bar offers to end it, otherwise to start one.
  button: "disconnect" | "reconnect";
}

export const RECONNECT_TEXT = "Connessione persa: riconnessione tra 3 secondi (tentativo %lld di 3)…";

const FAILED_DOT = "#f87171";
const WAITING_DOT = "#fb923c";

// `localError` is a failure of the tab itself (a refused confirmation), shown over whatever the session says.
export function statusView(
  state: SessionState,
  localError: string | null,
  host: string,
  showStatusBar: boolean,
  translate: Translate,
  errorText: (error: unknown) => string,
): StatusView {
  const running = state.kind === "connecting" || state.kind === "connected" || state.kind === "reconnecting";
  const shown = showStatusBar || state.kind !== "connected" || localError !== null;
  const button = running ? "disconnect" : "reconnect";
  const view = (dot: string, text: string): StatusView => ({ shown, dot, text, error: dot === FAILED_DOT, button });
  if (localError !== null) return view(FAILED_DOT, localError);
  switch (state.kind) {
    case "connecting":
      return view(WAITING_DOT, translate("Connessione a %@…", host));
    case "reconnecting":
      return view(WAITING_DOT, translate(RECONNECT_TEXT, state.attempt));
    case "connected":
      return view("#4ade80", translate("Connesso a %@", state.subtitle));
    case "failed":
      return view(FAILED_DOT, errorText(state.message));
    default:
      return view("#8b93ab", translate("Non connesso"));
  }
}
