// A replayed screen (the tab's output as the program kept it, written again after a reload, a move to another
// window or a merge) holds the queries the shell's programs sent long ago: device attributes, cursor position,
// modes, colours. The widget answers every query it parses, and those answers, sent again, reach the live shell
// as junk ("?1;2c" at the prompt). So the replayed bytes go to the widget behind a mark of ours, and whatever
// the widget sends from the moment it parses the mark until it reports those bytes parsed is dropped. The widget
// parses one write without a break, so no keystroke can fall in between; keys typed before the parse begins,
// or after it, go through.

// An OSC number no program uses; it reaches the widget only from the view, and the widget ignores it otherwise.
export const REPLAY_MARK = 7391;
const MARK_BYTES = new TextEncoder().encode(`\x1b]${REPLAY_MARK};\x07`);

export class ReplayGuard {
  private waiting = 0; // replays handed to the widget whose parse has not ended
  private inside = false; // the widget is parsing one

  // The bytes to write for a replayed screen; `parsed` must be called once the widget has parsed them.
  wrap(screen: Uint8Array): Uint8Array {
    this.waiting++;
    const bytes = new Uint8Array(MARK_BYTES.length + screen.length);
    bytes.set(MARK_BYTES);
    bytes.set(screen, MARK_BYTES.length);
    return bytes;
  }

  // The widget met the mark. One in live output (a server may send anything) counts only while a replay is on
  // its way; either way the widget does nothing else with it.
  marked(): boolean {
    if (this.waiting > 0) this.inside = true;
    return true;
  }

  parsed(): void {
    if (this.waiting > 0) this.waiting--;
    this.inside = false;
  }

  // Whether what the widget sends now goes to the shell.
  passes(): boolean {
    return !this.inside;
  }
}
