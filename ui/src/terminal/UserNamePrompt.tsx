// Asks for the user name of a host that has none before a connect; a name given is remembered for the run.
import { PromptDialog } from "../kit";
import { callCommand } from "../lib/bridge";
import { translate } from "../lib/translate";
import type { Connection, PromptRequest } from "../lib/types";

export interface UserNamePromptProps {
  connection: Connection;
  // True when a name was given and stored.
  onDone: (given: boolean) => void;
}

export function UserNamePrompt({ connection, onDone }: UserNamePromptProps) {
  const request: PromptRequest = {
    promptId: "utente",
    prompt: {
      title: "Utente",
      instruction: translate("Utente per %@", connection.host),
      fields: [{ text: "Utente", echo: true }],
    },
  };
  return (
    <PromptDialog
      prompt={request}
      onDone={(answers) => {
        const name = (answers?.[0] ?? "").trim();
        if (name === "") {
          onDone(false);
          return;
        }
        callCommand("session_user_set", { id: connection.id, user: name }).then(
          () => onDone(true),
          () => onDone(false),
        );
      }}
    />
  );
}
