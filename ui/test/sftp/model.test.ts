// The SFTP tab's rules by tables: paths, selection, order and texts of the entry list, states, transfer texts,
// the rate meter, the transfer bar's feed and the drop target.
import { describe, expect, it } from "vitest";
import { childPath } from "../../src/lib/paths";
import { catalogue, makeTranslator } from "../../src/lib/translate";
import {
  clickSelection,
  contextSelection,
  dateText,
  deleteItems,
  deleteTitle,
  downloadItems,
  failureText,
  insideRect,
  meterAdd,
  meterSpeed,
  newSpeedMeter,
  progressFeed,
  PROGRESS_SHOW_MS,
  SPEED_SAMPLE_MS,
  SPEED_WINDOW_MS,
  progressText,
  readState,
  renameTarget,
  sizeText,
  sortEntries,
  speedText,
  transferText,
  type DirEntry,
  type TransferProgress,
  type TransferView,
} from "../../src/sftp/model";

const en = makeTranslator("en", catalogue);
const it_ = makeTranslator("it", catalogue);

function entry(name: string, fields: Partial<DirEntry> = {}): DirEntry {
  return { name, isDir: false, isLink: false, size: 0, modified: null, ...fields };
}

describe("child paths", () => {
  it.each([
    ["/home/anna", "a.txt", "/home/anna/a.txt"],
    ["/home/anna/", "a.txt", "/home/anna/a.txt"],
    ["/", "etc", "/etc"],
    ["", "x", "/x"],
    ["docs", "x", "docs/x"],
    ["/home/anna", "a b.txt", "/home/anna/a b.txt"],
    ["/home/anna", "..x", "/home/anna/..x"],
  ])("%j + %j = %j", (folder, name, path) => {
    expect(childPath(folder, name)).toBe(path);
  });
});

describe("selection", () => {
  const set = (...names: string[]) => new Set(names);
  it.each([
    ["a click selects only the entry", set("a", "b"), "c", false, ["c"]],
    ["Ctrl adds an entry", set("a"), "b", true, ["a", "b"]],
    ["Ctrl takes a selected entry out", set("a", "b"), "a", true, ["b"]],
    ["Ctrl on an empty selection", set(), "a", true, ["a"]],
  ])("%s", (_, before, name, ctrl, after) => {
    expect([...clickSelection(before, name, ctrl)].sort()).toEqual(after);
  });

  it.each([
    ["outside the selection: only it", set("a", "b"), "c", ["c"]],
    ["inside the selection: the selection stays", set("a", "b"), "b", ["a", "b"]],
  ])("right click %s", (_, before, name, after) => {
    expect([...contextSelection(before, name)].sort()).toEqual(after);
  });
});

describe("rename", () => {
  it.each([
    ["a.txt", "b.txt", "b.txt"],
    ["a.txt", "  b.txt  ", "b.txt"],
    ["a.txt", "a.txt", null],
    // The name given to the server is the trimmed one, so blanks around the old name rename nothing.
    ["a.txt", " a.txt ", null],
    ["a.txt", "   ", null],
    ["a.txt", "", null],
  ])("%j typed as %j renames to %j", (old, typed, target) => {
    expect(renameTarget(old, typed)).toBe(target);
  });
});

describe("items sent to the server", () => {
  const entries = [entry("dir", { isDir: true }), entry("link-dir", { isDir: true, isLink: true }), entry("f"), entry("link", { isLink: true })];
  it("downloads a link to a folder as a folder, and deletes it as a link", () => {
    expect(downloadItems("/srv", entries)).toEqual([
      ["/srv/dir", true],
      ["/srv/link-dir", true],
      ["/srv/f", false],
      ["/srv/link", false],
    ]);
    expect(deleteItems("/srv/", entries)).toEqual([
      ["/srv/dir", true],
      ["/srv/link-dir", false],
      ["/srv/f", false],
      ["/srv/link", false],
    ]);
  });
});

describe("entry list", () => {
  it("puts folders first, then names with digits by value, case and accents ignored", () => {
    const sorted = sortEntries([
      entry("file10"),
      entry("zeta", { isDir: true }),
      entry("File2"),
      entry("alpha"),
      entry("Beta", { isDir: true }),
      entry("élan"),
    ]);
    expect(sorted.map((e) => e.name)).toEqual(["Beta", "zeta", "alpha", "élan", "File2", "file10"]);
  });

  it.each([
    [0, "it", "0 byte"],
    [999, "it", "999 byte"],
    [999, "en", "999 B"],
    [1000, "en", "1 KB"],
    [1500, "it", "1,5 KB"],
    [1500, "en", "1.5 KB"],
    [1549, "en", "1.5 KB"],
    [999_999, "en", "1,000 KB"],
    [2_500_000, "en", "2.5 MB"],
    [7_300_000_000, "zh-Hans", "7.3 GB"],
    [1e15, "en", "1,000 TB"],
    [1e15, "it", "1000 TB"],
  ] as const)("%d bytes in %s: %j", (bytes, language, text) => {
    expect(sizeText(bytes, language)).toBe(text);
  });

  // Formatters are kept per locale: one locale's must never answer for another's.
  it.each([
    [null, "it-IT", ""],
    [0, "it-IT", ""],
    [Date.UTC(2024, 2, 5, 12) / 1000, "it-IT", "05/03/24"],
    [Date.UTC(2024, 2, 5, 12) / 1000, "en-US", "03/05/24"],
    [Date.UTC(2024, 11, 31, 12) / 1000, "it-IT", "31/12/24"],
  ])("date of %j in %s: %j", (modified, locale, text) => {
    expect(dateText(modified, locale)).toBe(text);
  });
});

describe("texts", () => {
  it.each([
    [{ key: "Impossibile rinominare in %@", arg: "/srv/b", arg2: "esiste gia'" }, "Cannot rename to /srv/b: already exists"],
    [{ key: "Impossibile aprire %@", arg: "/x", arg2: "non esiste" }, "Cannot open /x: does not exist"],
    [{ key: "Operazione annullata.", arg: null, arg2: null }, "Operation cancelled."],
    [{ key: "SFTP non connesso.", arg: null, arg2: null }, "SFTP not connected."],
    ["plain text", "plain text"],
  ])("failure %j reads %j", (error, text) => {
    expect(failureText(error, en.translate, en.translatePlain, en.commandErrorText)).toBe(text);
  });

  it("asks to delete one entry by name and several by count", () => {
    expect(deleteTitle([entry("a")], it_.translate)).toBe("Eliminare “a” dal server?");
    expect(deleteTitle([entry("a"), entry("b"), entry("c")], it_.translate)).toBe("Eliminare 3 elementi dal server?");
  });

  it("names the transfer, its file, and its bytes against the size when known", () => {
    const progress: TransferProgress = { title: "Upload", file: "big.iso", done: 1_500_000, total: 3_000_000 };
    expect(transferText(progress, en.translate)).toBe("Upload: big.iso");
    expect(progressText(progress, "en")).toBe("1.5 MB / 3 MB");
    expect(progressText({ ...progress, total: 0 }, "it")).toBe("1,5 MB");
    expect(speedText(2_000_000, "it")).toBe("2 MB/s");
  });
});

describe("states", () => {
  it("reads states as the program writes them", () => {
    expect(readState({ kind: "connected", subtitle: "a@b", home: "/home/a" })).toEqual({ kind: "connected", subtitle: "a@b", home: "/home/a" });
    expect(readState(null)).toEqual({ kind: "idle" });
    expect(readState({ kind: "what" })).toEqual({ kind: "idle" });
  });
});

describe("transfer rate", () => {
  // [bytes moved so far, time in ms]
  const run = (steps: [number, number][]) => steps.reduce((m, [moved, at]) => meterAdd(m, moved, at), newSpeedMeter());

  it.each<[string, [number, number][], number | null]>([
    ["nothing before half a second", [[0, 0], [100, 400]], null],
    ["one file", [[0, 0], [1_000_000, 1000]], 1_000_000],
    // Only the last three seconds count.
    ["old samples drop out", [[0, 0], [9_000_000, 1000], [10_000_000, 4500], [11_000_000, 5000]], 2_000_000],
    // Updates closer together than a sample still count up to the latest one.
    ["updates between samples", [[0, 0], [100, 10], [200, 20], [4296, 1000]], 4296],
  ])("%s", (_, steps, speed) => {
    const measured = meterSpeed(run(steps));
    if (speed === null) expect(measured).toBeNull();
    else expect(measured).toBeCloseTo(speed, 3);
  });

  it("keeps a handful of samples however many files go by", () => {
    // 5,000 files of 4 KiB in 2.5 s, a start and an end update for each.
    const steps: [number, number][] = [];
    for (let i = 0; i < 5000; i++) steps.push([i * 4096, i * 0.5], [(i + 1) * 4096, i * 0.5 + 0.25]);
    const meter = run(steps);
    expect(meter.samples.length).toBeLessThanOrEqual(SPEED_WINDOW_MS / SPEED_SAMPLE_MS + 1);
    expect(meterSpeed(meter)! / ((4096 * 1000) / 0.5)).toBeCloseTo(1, 3);
  });
});

describe("transfer bar feed", () => {
  const p = (file: string, done: number): TransferProgress => ({ title: "Upload", file, done, total: 100 });
  // [time in ms, the update or null]; the bar's drawings come out as "file:bytes", "none" for the end.
  type Step = [number, TransferProgress | null | "stop"];
  const S = PROGRESS_SHOW_MS;

  // Runs the steps on a fake clock and timer: what the bar was given, with the time it was given.
  function drawn(steps: Step[], until: number): string[] {
    let now = 0;
    let timers: { at: number; run: () => void }[] = [];
    const out: string[] = [];
    const feed = progressFeed(
      (view) => out.push(`${now} ${view === null ? "none" : `${view.progress.file}:${view.progress.done}`}`),
      (run, delay) => {
        const timer = { at: now + delay, run };
        timers.push(timer);
        return () => (timers = timers.filter((t) => t !== timer));
      },
      () => now,
    );
    const runTimers = (upTo: number) => {
      for (;;) {
        const due = timers.filter((t) => t.at <= upTo).sort((a, b) => a.at - b.at)[0];
        if (!due) return;
        timers = timers.filter((t) => t !== due);
        now = due.at;
        due.run();
      }
    };
    for (const [at, update] of steps) {
      runTimers(at);
      now = at;
      if (update === "stop") feed.stop();
      else feed.push(update);
    }
    runTimers(until);
    return out;
  }

  it.each<[string, Step[], string[]]>([
    ["the first update at once", [[0, p("a", 1)]], ["0 a:1"]],
    [
      "then the latest one at most every PROGRESS_SHOW_MS",
      [[0, p("a", 1)], [10, p("a", 2)], [S / 2, p("b", 0)], [S - 10, p("b", 50)], [S + 50, p("c", 0)], [4 * S, p("c", 9)]],
      ["0 a:1", `${S} b:50`, `${2 * S} c:0`, `${4 * S} c:9`],
    ],
    ["the end at once, and no late drawing of the last update", [[0, p("a", 1)], [10, p("a", 2)], [20, null]], ["0 a:1", "20 none"]],
    ["the next transfer's first update at once", [[0, p("a", 1)], [20, null], [30, p("b", 5)]], ["0 a:1", "20 none", "30 b:5"]],
    ["nothing after stop", [[0, p("a", 1)], [10, p("a", 2)], [20, "stop"]], ["0 a:1"]],
  ])("%s", (_, steps, expected) => {
    expect(drawn(steps, 2000)).toEqual(expected);
  });

  // A feed on a hand-set clock that keeps only the last drawing asked for; `draw` makes it.
  function rateFeed() {
    const at = { now: 0, last: null as TransferView | null, pending: null as (() => void) | null };
    const feed = progressFeed(
      (view) => (at.last = view),
      (run) => {
        at.pending = run;
        return () => undefined;
      },
      () => at.now,
    );
    return { at, feed, draw: () => at.pending!() };
  }

  it("gives the rate over every update, drawn or not", () => {
    const { at, feed, draw } = rateFeed();
    for (let i = 0; i < 100; i++) {
      at.now = i * 10;
      feed.push(p(`f${i}`, 0), i * 100);
      at.now = i * 10 + 5;
      feed.push(p(`f${i}`, 100), (i + 1) * 100);
    }
    draw();
    // 100 files of 100 bytes from 0 to 995 ms.
    expect(at.last!.speed).toBeCloseTo((100 * 100 * 1000) / 995, 0);
  });

  it("counts the bytes of updates replaced on their way, and shows no rate without a count", () => {
    const { at, feed, draw } = rateFeed();
    // Only every tenth file's last update arrives; the tally still says 100 bytes per file.
    for (let i = 9; i < 100; i += 10) {
      at.now = i * 10 + 5;
      feed.push(p(`f${i}`, 100), (i + 1) * 100);
    }
    draw();
    expect(at.last!.progress.file).toBe("f99");
    expect(at.last!.speed).toBeCloseTo((9000 * 1000) / 900, 0);
    feed.push(null);
    at.now = 2000;
    feed.push(p("g", 5));
    at.now = 3000;
    feed.push(p("g", 50));
    draw();
    expect(at.last!.progress.done).toBe(50);
    expect(at.last!.speed).toBeNull();
  });
});

describe("drop target", () => {
  const rect = { left: 100, top: 50, right: 300, bottom: 250 };
  it.each([
    [{ x: 200, y: 100 }, 1, true],
    [{ x: 100, y: 50 }, 1, true],
    [{ x: 300, y: 250 }, 1, true],
    [{ x: 99, y: 100 }, 1, false],
    [{ x: 400, y: 200 }, 2, true],
    [{ x: 620, y: 200 }, 2, false],
    [{ x: 200, y: 100 }, 0, true],
  ])("%j at pixel ratio %d: %s", (position, ratio, inside) => {
    expect(insideRect(position, ratio, rect)).toBe(inside);
  });
});
