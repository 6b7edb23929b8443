// Which user name a connection will use, the same rules as the program's own user resolution, and the
// snippet titles.
import type { Connection, SessionUsers, Snippet, TermSettings } from "./types";

export type EffectiveUserMode = "ask" | "system" | "predefined";

export function effectiveUserMode(settings: Pick<TermSettings, "userMode" | "defaultUser">): EffectiveUserMode {
  const defaultUser = settings.defaultUser.trim();
  let mode = settings.userMode !== "" ? settings.userMode : defaultUser !== "" ? "predefined" : "ask";
  if (mode === "predefined" && defaultUser === "") mode = "ask";
  return mode as EffectiveUserMode;
}

export interface UserContext {
  mode: EffectiveUserMode;
  system: string;
  defaultUser: string;
  sessionUsers: SessionUsers;
}

// A connection's own user name wins, unchanged; otherwise the mode decides.
export function userOf(connection: Pick<Connection, "id" | "username">, context: UserContext): string {
  const own = connection.username ?? "";
  if (own !== "") return own;
  switch (context.mode) {
    case "system":
      return context.system;
    case "predefined":
      return context.defaultUser.trim();
    default:
      return context.sessionUsers[connection.id.toUpperCase()] ?? "";
  }
}

// In mode "ask" the views ask for a name before connecting, so a host is enough.
export function canConnect(connection: Pick<Connection, "id" | "username" | "host">, context: UserContext): boolean {
  return (connection.host ?? "") !== "" && (userOf(connection, context) !== "" || context.mode === "ask");
}

export function snippetTitle(snippet: Pick<Snippet, "label" | "script">, fallback: string): string {
  if (snippet.label !== "") return snippet.label;
  const firstLine = snippet.script.split("\n", 1)[0].replace(/\r$/, "");
  return firstLine !== "" ? firstLine : fallback;
}
