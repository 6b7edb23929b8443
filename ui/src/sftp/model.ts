// The SFTP tab's rules without the page: records, selection, the entry list's order and texts,
// the transfer bar's texts and the drop target.
import { compareNames } from "../hosts/model";
import { childPath } from "../lib/paths";
import { isCommandError, type Translate } from "../lib/translate";
import type { CommandError, Language, PromptRequest } from "../lib/types";

export type SftpConnState =
  | { kind: "idle" }
  | { kind: "connecting" }
  | { kind: "connected"; subtitle: string; home: string }
  | { kind: "failed"; message: CommandError };

export interface DirEntry {
  name: string;
  isDir: boolean;
  isLink: boolean;
  size: number;
  modified: number | null;
}

export interface DirListing {
  path: string;
  entries: DirEntry[];
}

export interface TransferProgress {
  title: string;
  file: string;
  done: number;
  total: number;
}

export interface SftpSnapshot {
  state: SftpConnState;
  prompt: PromptRequest | null;
}

// A plain click selects only the entry; with Ctrl it is added to the selection or taken out of it.
export function clickSelection(selection: ReadonlySet<string>, name: string, ctrl: boolean): Set<string> {
  if (!ctrl) return new Set([name]);
  const next = new Set(selection);
  if (next.has(name)) next.delete(name);
  else next.add(name);
  return next;
}

// A right click on an entry outside the selection selects only it; on a selected entry the selection stays.
export function contextSelection(selection: ReadonlySet<string>, name: string): Set<string> {
  return selection.has(name) ? new Set(selection) : new Set([name]);
}

// The entries of a listing that are selected, in the listing's own order.
export function selectedEntries(listing: DirListing | null, selection: ReadonlySet<string>): DirEntry[] {
  return listing ? listing.entries.filter((entry) => selection.has(entry.name)) : [];
}

export function uploadPaths(localFolder: string, entries: readonly DirEntry[]): string[] {
  return entries.map((entry) => childPath(localFolder, entry.name));
}

// A link to a folder is downloaded as the folder it points to.
export function downloadItems(remoteFolder: string, entries: readonly DirEntry[]): [string, boolean][] {
  return entries.map((entry) => [childPath(remoteFolder, entry.name), entry.isDir]);
}

// A link to a folder is removed as a link: never emptied.
export function deleteItems(remoteFolder: string, entries: readonly DirEntry[]): [string, boolean][] {
  return entries.map((entry) => [childPath(remoteFolder, entry.name), entry.isDir && !entry.isLink]);
}

// The new name of a rename, trimmed; null when there is nothing to do (blank, or the same name once trimmed,
// so the name checked is the name given to the server).
export function renameTarget(oldName: string, typed: string): string | null {
  const name = typed.trim();
  return name === "" || name === oldName ? null : name;
}

export type Compare = (a: string, b: string) => number;

// Folders first, then by name as names are ordered on screen (digits by value, case and accents ignored),
// whatever order the listing came in.
export function sortEntries(entries: readonly DirEntry[], compare: Compare = compareNames): DirEntry[] {
  return [...entries].sort((a, b) => (a.isDir === b.isDir ? compare(a.name, b.name) : a.isDir ? -1 : 1));
}

const SIZE_UNITS = ["KB", "MB", "GB", "TB"];

export function numberLocale(language: Language): string {
  return language === "zh-Hans" ? "zh-CN" : language;
}

export function sizeText(bytes: number, language: Language): string {
  if (bytes < 1000) return `${bytes} ${language === "it" ? "byte" : "B"}`;
  let value = bytes / 1000;
  let unit = 0;
  while (value >= 1000 && unit < SIZE_UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${numberFormat(numberLocale(language)).format(value)} ${SIZE_UNITS[unit]}`;
}

// Formatters are kept per locale: the web view builds a new one for every toLocaleDateString call (about a
// millisecond each), which a pane of thousands of entries paid on every drawing.
const numberFormats = new Map<string, Intl.NumberFormat>();
const dateFormats = new Map<string | undefined, Intl.DateTimeFormat>();

function numberFormat(locale: string): Intl.NumberFormat {
  let format = numberFormats.get(locale);
  if (!format) numberFormats.set(locale, (format = new Intl.NumberFormat(locale, { maximumFractionDigits: 1 })));
  return format;
}

// Day, month and year of two digits each, in the given locale (the web view's own when none).
export function dateText(modified: number | null | undefined, locale?: string): string {
  if (!modified) return "";
  let format = dateFormats.get(locale);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, { day: "2-digit", month: "2-digit", year: "2-digit" });
    dateFormats.set(locale, format);
  }
  return format.format(new Date(modified * 1000));
}

export type EntryIcon = "folder" | "link" | "file";

export function entryIcon(entry: Pick<DirEntry, "isDir" | "isLink">): EntryIcon {
  if (entry.isDir) return "folder";
  return entry.isLink ? "link" : "file";
}

// A failed command in one line: with a reason, the operation and the reason side by side.
export function failureText(
  error: unknown,
  translate: Translate,
  translatePlain: (key: string) => string,
  fallback: (error: unknown) => string,
): string {
  if (!isCommandError(error)) return fallback(error);
  const arg = typeof error.arg === "string" ? translatePlain(error.arg) : "";
  if (typeof error.arg2 === "string") {
    return translate("%@: %@", translate(error.key, arg), translatePlain(error.arg2));
  }
  return translate(error.key, arg, "");
}

export function readState(value: unknown): SftpConnState {
  const record = value as Partial<Record<string, unknown>> | null;
  switch (record?.kind) {
    case "connecting":
      return { kind: "connecting" };
    case "connected":
      return {
        kind: "connected",
        subtitle: typeof record.subtitle === "string" ? record.subtitle : "",
        home: typeof record.home === "string" ? record.home : ".",
      };
    case "failed":
      return { kind: "failed", message: record.message as CommandError };
    default:
      return { kind: "idle" };
  }
}

export function deleteTitle(entries: readonly Pick<DirEntry, "name">[], translate: Translate): string {
  return entries.length === 1
    ? translate("Eliminare “%@” dal server?", entries[0].name)
    : translate("Eliminare %lld elementi dal server?", entries.length);
}

export function transferText(progress: TransferProgress, translate: Translate): string {
  return translate("%@: %@", translate(progress.title), progress.file);
}

// The bytes of the file so far against its size; the size is unknown when the server gave none.
export function progressText(progress: TransferProgress, language: Language): string {
  const done = sizeText(progress.done, language);
  return progress.total > 0 ? `${done} / ${sizeText(progress.total, language)}` : done;
}

// The transfer's rate over the last seconds, counted over all its files: a run of small files keeps a rate too.
// Each update comes with the bytes the whole transfer has moved so far (updates replaced on their way to the page
// lose nothing), and a sample is kept at most every SPEED_SAMPLE_MS, so thousands of updates a second cost no
// more than a few.
export interface SpeedMeter {
  // Bytes moved so far, and when the latest update came.
  moved: number;
  at: number;
  samples: { at: number; bytes: number }[];
}

export const SPEED_WINDOW_MS = 3000;
// Below this span the rate of the first updates would jump about.
export const SPEED_MIN_SPAN_MS = 500;
export const SPEED_SAMPLE_MS = 100;

export function newSpeedMeter(): SpeedMeter {
  return { moved: 0, at: 0, samples: [] };
}

export function meterAdd(meter: SpeedMeter, moved: number, now: number): SpeedMeter {
  const last = meter.samples[meter.samples.length - 1];
  const samples =
    last !== undefined && now - last.at < SPEED_SAMPLE_MS
      ? meter.samples
      : [...meter.samples.filter((s) => now - s.at <= SPEED_WINDOW_MS), { at: now, bytes: moved }];
  return { moved, at: now, samples };
}

// Bytes per second up to the latest update, or null until the samples span enough time.
export function meterSpeed(meter: SpeedMeter): number | null {
  const first = meter.samples[0];
  if (!first || meter.at - first.at < SPEED_MIN_SPAN_MS) return null;
  return ((meter.moved - first.bytes) * 1000) / (meter.at - first.at);
}

// What the transfer bar shows: the latest update and the rate.
export interface TransferView {
  progress: TransferProgress;
  speed: number | null;
}

export interface ProgressFeed {
  // An update of the running transfer with the bytes it has moved so far (none from a sender that does not
  // count them: the rate is then not shown), or null once it has ended.
  push(progress: TransferProgress | null, moved?: number): void;
  // The bar is gone: nothing more is shown.
  stop(): void;
}

// How often the bar is drawn again at most while a transfer runs.
export const PROGRESS_SHOW_MS = 200;

// Updates come far faster than anyone can read them (two per file in a run of small files), and each drawing of
// the bar costs the page a paint: drawn for every update, the view would cost more than the transfer itself.
// Every update that arrives goes into the rate meter; the bar shows the latest at most every PROGRESS_SHOW_MS, the
// first one of a transfer at once. The end of the transfer is shown at once, so a bar never outlives it.
export function progressFeed(
  show: (view: TransferView | null) => void,
  later: (run: () => void, delayMs: number) => () => void,
  clock: () => number,
): ProgressFeed {
  let meter = newSpeedMeter();
  let latest: TransferProgress | null = null;
  let shownAt = -Infinity;
  let cancel: (() => void) | null = null;
  const stopTimer = () => {
    cancel?.();
    cancel = null;
  };
  const showLatest = () => {
    cancel = null;
    if (latest === null) return;
    shownAt = clock();
    show({ progress: latest, speed: meterSpeed(meter) });
  };
  return {
    push(progress, moved) {
      if (progress === null) {
        stopTimer();
        meter = newSpeedMeter();
        latest = null;
        shownAt = -Infinity;
        show(null);
        return;
      }
      const now = clock();
      if (moved !== undefined) meter = meterAdd(meter, moved, now);
      latest = progress;
      if (cancel === null) cancel = later(showLatest, Math.max(0, shownAt + PROGRESS_SHOW_MS - now));
    },
    stop: stopTimer,
  };
}

export function speedText(bytesPerSecond: number, language: Language): string {
  return `${sizeText(Math.round(bytesPerSecond), language)}/s`;
}

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// A drag position comes in physical pixels; the pane's rectangle is in CSS pixels, edges included.
export function insideRect(position: { x: number; y: number }, pixelRatio: number, rect: Rect): boolean {
  const ratio = pixelRatio > 0 ? pixelRatio : 1;
  const x = position.x / ratio;
  const y = position.y / ratio;
  return x >= rect.left && x <= rect.right && y >= rect.top && y <= rect.bottom;
}
