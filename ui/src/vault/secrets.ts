// The edition of this window and the small wrappers through which views reach a host's secrets and confirm the
// user before a protected host is used.
import { callCommand } from "../lib/bridge";
import { currentPortableInfo } from "../lib/portable";
import { commandErrorText, isCommandError, translate } from "../lib/translate";
import type { CommandError } from "../lib/types";

export type SecretKind = "password" | "privateKey" | "passphrase" | "sharedKey" | "sharedPassphrase" | "vault";

export function isPortable(): boolean {
  return currentPortableInfo.state !== "installed";
}

// The first text in the installed edition, the second in the portable one, translated with the values.
export function editionText(installed: string, portable: string, ...values: (string | number)[]): string {
  return translate(isPortable() ? portable : installed, ...values);
}

export function secretGet(kind: SecretKind, id: string): Promise<string> {
  return callCommand<string>("secret_get", { kind, id });
}

export function secretSet(kind: SecretKind, id: string, value: string): Promise<null> {
  return callCommand<null>("secret_set", { kind, id, value });
}

export function secretDeleteAll(id: string): Promise<null> {
  return callCommand<null>("secret_delete_all", { id });
}

export function secretCopy(from: string, to: string): Promise<null> {
  return callCommand<null>("secret_copy", { from, to });
}

// The program answers the imported file's name as a text. Never rejects: the callers show {error} where they
// show the file name.
export function importKeyFile(id: string, path: string): Promise<{ name: string } | { error: string }> {
  return callCommand<string>("import_key", { id, path }).then(
    (name) => ({ name }),
    (error) => ({ error: commandErrorText(error) }),
  );
}

// One request at a time reaches the master-password dialog. A new request answers the one still shown with
// false, so no caller waits for ever.
export interface MasterPasswordRequest {
  reason: string;
  answer(ok: boolean): void;
}

type Opener = (request: MasterPasswordRequest) => void;

let opener: Opener | null = null;
let pending: MasterPasswordRequest | null = null;

// Called by the mounted dialog; null when it goes away (then every request answers false at once).
export function setMasterPasswordOpener(next: Opener | null): void {
  opener = next;
  if (!next && pending) {
    const request = pending;
    pending = null;
    request.answer(false);
  }
}

export function askMasterPassword(reason: string): Promise<boolean> {
  if (!opener) return Promise.resolve(false);
  const show = opener;
  return new Promise<boolean>((resolve) => {
    if (pending) {
      const previous = pending;
      pending = null;
      previous.answer(false);
    }
    let answered = false;
    const request: MasterPasswordRequest = {
      reason,
      answer(ok) {
        if (answered) return;
        answered = true;
        if (pending === request) pending = null;
        resolve(ok);
      },
    };
    pending = request;
    show(request);
  });
}

// null when the user is confirmed, else the text to show where the action reports.
export async function confirmUser(reason: string): Promise<string | null> {
  if (isPortable()) {
    return (await askMasterPassword(reason)) ? null : translate("Autenticazione annullata.");
  }
  try {
    const answer = await callCommand<CommandError | null>("verify_user", { reason });
    return isCommandError(answer) ? commandErrorText(answer) : null;
  } catch (error) {
    return commandErrorText(error);
  }
}
