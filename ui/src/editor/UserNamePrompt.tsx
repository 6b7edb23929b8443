// Before a tab connects: the user name the program will use, and the question for one when there is none.
import { useRef } from "preact/hooks";
import { PromptDialog } from "../kit";
import { callCommand } from "../lib/bridge";
import { translate } from "../lib/translate";
import type { Connection, PromptRequest } from "../lib/types";

// The resolved user name of a host; "" when the program knows none.
export async function connectionUser(connection: Connection): Promise<string> {
  const answer = await callCommand<string | null>("connection_user", { connection });
  return typeof answer === "string" ? answer : "";
}

export function userPromptRequest(connection: Pick<Connection, "host">): PromptRequest {
  return {
    promptId: "utente",
    prompt: {
      title: "Utente",
      instruction: translate("Utente per %@", connection.host),
      fields: [{ text: "Utente", echo: true }],
    },
  };
}

// The name given (trimmed), or "" for a cancel or blanks.
export function givenUser(answers: string[] | null): string {
  return (answers?.[0] ?? "").trim();
}

export interface UserNamePromptProps {
  connection: Connection;
  // true once a name is remembered for the host, so the tab connects again.
  onDone(named: boolean): void;
}

export function UserNamePrompt({ connection, onDone }: UserNamePromptProps) {
  // The first answer decides: an Escape, a cancel or a second click while the name is being stored must not
  // report again, or the tab would connect twice or give up on a name it then stores.
  const answered = useRef(false);
  return (
    <PromptDialog
      prompt={userPromptRequest(connection)}
      onDone={async (answers) => {
        if (answered.current) return;
        answered.current = true;
        const name = givenUser(answers);
        if (name === "") {
          onDone(false);
          return;
        }
        try {
          await callCommand("session_user_set", { id: connection.id, user: name });
        } catch {
          // The tab asks again when it still finds no name.
        }
        onDone(true);
      }}
    />
  );
}
