// How a view puts a tab's output on screen without losing or repeating any of it: it subscribes first, keeps
// what arrives before the snapshot, writes the snapshot, then writes only the chunks the snapshot does not hold
// (each chunk carries its number; the snapshot carries the number of its last chunk).
import type { TerminalConnState, TerminalDataPayload, TerminalSnapshot } from "./types";

export interface FeedTarget {
  reset(): void;
  // The screen as the snapshot holds it: output the widget has shown before, in another page.
  replay(base64: string): void;
  // Output the widget has not shown yet.
  write(base64: string): void;
}

export class OutputFeed {
  private lastSeq = 0;
  private loaded = false;
  private early: TerminalDataPayload[] = [];

  constructor(private readonly target: FeedTarget) {}

  get seq(): number {
    return this.lastSeq;
  }

  get snapshotLoaded(): boolean {
    return this.loaded;
  }

  data(payload: TerminalDataPayload): void {
    if (!this.loaded) {
      this.early.push(payload);
      return;
    }
    this.take(payload);
  }

  snapshot(snapshot: TerminalSnapshot): void {
    this.target.reset();
    if (snapshot.screen !== "") this.target.replay(snapshot.screen);
    this.lastSeq = snapshot.seq;
    const early = this.early;
    this.early = [];
    this.loaded = true;
    for (const payload of early) this.take(payload);
  }

  private take(payload: TerminalDataPayload): void {
    if (!(payload.seq > this.lastSeq)) return;
    this.lastSeq = payload.seq;
    this.target.write(payload.data);
  }
}

// A tab is connected by the view only when it is brand new: idle and without any output ever (every connect
// writes a reset chunk first). Anything else is re-attached as it stands.
export function connectsOnAttach(snapshot: Pick<TerminalSnapshot, "state" | "seq">, canConnect: boolean): boolean {
  return snapshot.state.kind === "idle" && snapshot.seq === 0 && canConnect;
}

// A session task runs for the tab.
export function sessionRuns(state: TerminalConnState): boolean {
  return state.kind === "connecting" || state.kind === "connected" || state.kind === "reconnecting";
}
