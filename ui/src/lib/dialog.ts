// The program's native dialogs: file and folder choices, saving, message boxes. Each is modal to this window
// and settles when the user is done with it.
import { callFacility } from "./bridge";
import { DialogOp, Facility } from "./ops";

export interface DialogFilter {
  name: string;
  // Without the dot, e.g. ["ortivane", "json"]; "*" for every file.
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  // A folder to start in, or a file to start on.
  defaultPath?: string;
  multiple?: boolean;
  directory?: boolean;
}

export interface SaveDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  // A file name, alone or inside a folder, or a folder to start in.
  defaultPath?: string;
}

export type MessageKind = "info" | "warning" | "error";

export interface MessageDialogOptions {
  title?: string;
  kind?: MessageKind;
  okLabel?: string;
  // ask and confirm only.
  cancelLabel?: string;
}

// A list of paths when several may be chosen, else one path; null when the user cancelled.
export type OpenDialogReturn<T extends OpenDialogOptions> = (T["multiple"] extends true ? string[] : string) | null;

// Only the options that are set: the program reads a missing option as its default.
function defined(values: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(values).filter(([, value]) => value !== undefined));
}

function messageOptions(options?: string | MessageDialogOptions): MessageDialogOptions {
  return typeof options === "string" ? { title: options } : options ?? {};
}

function questionArgs(message: string, options?: string | MessageDialogOptions): Record<string, unknown> {
  const { title, kind, okLabel, cancelLabel } = messageOptions(options);
  return defined({ message, title, kind, okLabel, cancelLabel });
}

export function open<T extends OpenDialogOptions>(options: T = {} as T): Promise<OpenDialogReturn<T>> {
  const { title, filters, defaultPath, multiple, directory } = options;
  return callFacility<OpenDialogReturn<T>>(
    Facility.dialog,
    DialogOp.open,
    defined({ title, filters, defaultPath, multiple, directory }),
  );
}

export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  const { title, filters, defaultPath } = options;
  return callFacility<string | null>(Facility.dialog, DialogOp.save, defined({ title, filters, defaultPath }));
}

// A message box with one button; settles when it is closed. `options` may be just the title.
export async function message(text: string, options?: string | MessageDialogOptions): Promise<void> {
  const { title, kind, okLabel } = messageOptions(options);
  await callFacility<null>(Facility.dialog, DialogOp.message, defined({ message: text, title, kind, okLabel }));
}

// A question with Yes and No: true for Yes.
export function ask(text: string, options?: string | MessageDialogOptions): Promise<boolean> {
  return callFacility<boolean>(Facility.dialog, DialogOp.ask, questionArgs(text, options));
}

// A question with OK and Cancel: true for OK.
export function confirm(text: string, options?: string | MessageDialogOptions): Promise<boolean> {
  return callFacility<boolean>(Facility.dialog, DialogOp.confirm, questionArgs(text, options));
}
