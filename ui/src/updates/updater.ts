// The updater, the application version and the restart, through the program's facilities. Outside the app
// there is nothing to update and no version.
import { callFacility, insideApp } from "../lib/bridge";
import { listen } from "../lib/event";
import { AppOp, Facility, ProcessOp, UPDATE_PROGRESS_EVENT, UpdaterOp } from "../lib/ops";

export interface Update {
  version: string;
  body?: string | null;
  currentVersion?: string;
  date?: string | null;
  rawJson?: unknown;
  rid?: number;
}

export type DownloadEvent =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

// The offered update, or null when there is nothing newer.
export async function checkForUpdate(): Promise<Update | null> {
  if (!insideApp) return null;
  const update = await callFacility<Update | null>(Facility.updater, UpdaterOp.check);
  return update && typeof update === "object" && typeof update.version === "string" ? update : null;
}

export async function appVersion(): Promise<string> {
  if (!insideApp) return "";
  const version = await callFacility<string>(Facility.app, AppOp.version);
  return typeof version === "string" ? version : "";
}

// Downloads, verifies and installs the update; `onEvent` hears every progress report before this settles.
export async function downloadAndInstall(update: Update, onEvent: (event: DownloadEvent) => void): Promise<void> {
  const stop = await listen<DownloadEvent>(UPDATE_PROGRESS_EVENT, (event) => {
    if (event && typeof event === "object" && typeof event.event === "string") onEvent(event);
  });
  try {
    const args: Record<string, unknown> = update.rid !== undefined ? { rid: update.rid } : {};
    await callFacility<null>(Facility.updater, UpdaterOp.downloadAndInstall, args);
  } finally {
    stop();
  }
}

export function relaunch(): Promise<void> {
  return callFacility<void>(Facility.process, ProcessOp.restart);
}

export function exitProgram(code = 0): Promise<void> {
  return callFacility<void>(Facility.process, ProcessOp.exit, { code });
}
