// The frame's pure rules: key combinations and shortcut matching, the tab reducers and labels, the input guards,
// the download progress, the About search and the font detection.
import { describe, expect, it } from "vitest";
import { adoptTabs, detachTab, openTab, readTabs, tabLabel, terminalNumber, type Tab, type TabsState } from "../src/app/tabs";
import { allowsBrowserMenu, isBlockedKey } from "../src/app/guards";
import {
  comboFromEvent,
  comboParts,
  effectiveShortcuts,
  keyName,
  matchShortcut,
  shortcutLabel,
  withShortcut,
  type KeyPress,
} from "../src/settings/shortcuts";
import { applyDownloadEvent, progressPercent } from "../src/updates/UpdatesDialog";
import { creditRows, filterCredits } from "../src/updates/credits";
import { detectFonts, fontChoices } from "../src/settings/fonts";
import { defaultTermSettings } from "../src/lib/settings";
import type { Connection } from "../src/lib/types";

const press = (code: string, mods = ""): KeyPress => ({
  type: "keydown",
  code,
  ctrlKey: mods.includes("c"),
  altKey: mods.includes("a"),
  shiftKey: mods.includes("s"),
  metaKey: mods.includes("m"),
});

describe("key combinations", () => {
  it.each([
    ["KeyA", "c", "Ctrl+A"],
    ["KeyA", "", null],
    ["KeyA", "s", null],
    ["F5", "", "F5"],
    ["F5", "s", "Shift+F5"],
    ["F12", "cas", "Ctrl+Alt+Shift+F12"],
    ["F13", "c", null],
    ["Digit1", "c", "Ctrl+1"],
    ["Numpad1", "c", "Ctrl+Num1"],
    ["Comma", "c", "Ctrl+,"],
    ["ArrowLeft", "a", "Alt+Left"],
    ["Space", "cs", "Ctrl+Shift+Space"],
    ["Quote", "c", "Ctrl+'"],
    ["KeyN", "cm", null],
    ["ShiftLeft", "cs", null],
    ["Escape", "c", null],
    ["NumpadAdd", "c", null],
  ])("%s with [%s] is %s", (code, mods, combo) => {
    expect(comboFromEvent(press(code, mods))).toBe(combo);
  });

  it("names keys by their physical position", () => {
    expect(keyName({ code: "KeyZ" })).toBe("Z");
    expect(keyName({ code: "Backquote" })).toBe("`");
    expect(keyName({ code: "MediaPlayPause" })).toBeNull();
  });
});

describe("shortcut matching", () => {
  const settings = (shortcuts: Record<string, string>) => ({ ...defaultTermSettings, shortcuts });

  it.each([
    [{}, press("KeyN", "c"), "newWindow"],
    [{}, press("KeyS", "cs"), "openSftp"],
    [{}, press("Comma", "c"), "settings"],
    [{}, { ...press("KeyN", "c"), type: "keyup" }, null],
    [{ newWindow: "" }, press("KeyN", "c"), null],
    [{ newWindow: "", newTerminal: "Ctrl+N" }, press("KeyN", "c"), "newTerminal"],
    // Two actions with one combination (an edited file): the first in table order wins.
    [{ settings: "Ctrl+T" }, press("KeyT", "c"), "newTerminal"],
    [{ settings: "ctrl+t" }, press("KeyT", "c"), "newTerminal"],
    [{ unknown: "Ctrl+Q" }, press("KeyQ", "c"), null],
    [{ quickConnect: "F2" }, press("F2"), "quickConnect"],
  ])("%j: %j → %s", (map, event, action) => {
    expect(matchShortcut(event as KeyPress, settings(map))).toBe(action);
  });

  it("stores only what differs from the default", () => {
    const s = settings({ newWindow: "Ctrl+Q", openSftp: "" });
    expect(withShortcut(s, "newWindow", "Ctrl+N")).toEqual({ openSftp: "" });
    expect(withShortcut(s, "newTerminal", "")).toEqual({ newWindow: "Ctrl+Q", openSftp: "", newTerminal: "" });
    expect(s.shortcuts).toEqual({ newWindow: "Ctrl+Q", openSftp: "" });
    expect(effectiveShortcuts(s)).toEqual({
      newWindow: "Ctrl+Q",
      newTerminal: "Ctrl+T",
      openSftp: "",
      quickConnect: "Ctrl+Shift+K",
      settings: "Ctrl+,",
    });
  });

  it.each([
    ["Ctrl+Shift+S", ["Ctrl", "Maiusc", "S"]],
    ["Ctrl++", ["Ctrl", "+"]],
    ["Ctrl+,", ["Ctrl", ","]],
    ["Alt+Enter", ["Alt", "Invio"]],
    ["Ctrl+Space", ["Ctrl", "Spazio"]],
    ["Shift+Delete", ["Maiusc", "Canc"]],
    ["ctrl+shift+x", ["ctrl", "shift", "x"]],
  ])("%s is shown as %j", (combo, parts) => {
    expect(comboParts(combo)).toEqual(parts);
  });

  it("labels the combination in force with translated names", () => {
    const upper = (key: string) => key.toUpperCase();
    expect(shortcutLabel(defaultTermSettings, "openSftp", upper)).toBe("Ctrl+MAIUSC+S");
    expect(shortcutLabel(settings({ newWindow: "" }), "newWindow", upper)).toBe("");
  });
});

describe("tabs", () => {
  let n = 0;
  const id = () => `T${++n}`;
  const t = (tid: string, connectionId: string, kind: "terminal" | "sftp" = "terminal"): Tab => ({ id: tid, connectionId, kind });

  it("reuses a tab unless a new terminal is asked for", () => {
    n = 0;
    let s: TabsState = { tabs: [], selected: null };
    s = openTab(s, "H", "terminal", false, id);
    s = openTab(s, "H", "sftp", false, id);
    s = openTab(s, "H", "sftp", true, id);
    expect(s.tabs.map((x) => x.id)).toEqual(["T1", "T2"]);
    expect(s.selected).toBe("T2");
    s = openTab(s, "H", "terminal", false, id);
    expect(s.selected).toBe("T1");
    s = openTab(s, "H", "terminal", true, id);
    expect(s.tabs.map((x) => x.id)).toEqual(["T1", "T2", "T3"]);
    expect(s.selected).toBe("T3");
  });

  it.each([
    ["the middle selected tab hands over to the one at its place", ["A", "B", "C"], "B", "B", "C"],
    ["the last selected tab hands over to the one before it", ["A", "B", "C"], "C", "C", "B"],
    ["the only tab hands over to the hosts tab", ["A"], "A", "A", null],
    ["another tab keeps the selection", ["A", "B"], "A", "B", "A"],
    ["a missing tab changes nothing", ["A"], "A", "Z", "A"],
  ])("%s", (_, ids, selected, removed, after) => {
    const s = { tabs: ids.map((x) => t(x, "H")), selected };
    expect(detachTab(s, removed as string).selected).toBe(after);
  });

  it("adopts new tabs, skips known ids and a second SFTP tab of a host, and selects the last adopted", () => {
    const s: TabsState = { tabs: [t("A", "H1"), t("S1", "H1", "sftp")], selected: "A" };
    const { state, skipped } = adoptTabs(s, [t("A", "H1"), t("B", "H2"), t("S2", "H1", "sftp"), t("S3", "H2", "sftp"), t("S4", "H2", "sftp")]);
    expect(state.tabs.map((x) => x.id)).toEqual(["A", "S1", "B", "S3"]);
    expect(state.selected).toBe("S3");
    expect(skipped.map((x) => x.id)).toEqual(["A", "S2", "S4"]);
    expect(adoptTabs(s, []).state).toBe(s);
  });

  it("numbers terminals per host and labels tabs", () => {
    const tabs = [t("A", "W"), t("S", "W", "sftp"), t("B", "X"), t("C", "W")];
    const hosts = [{ id: "W", name: "web" }, { id: "X", name: "" }] as Connection[];
    const tr = (key: string, ...v: string[]) => key.replace("%@", v[0]);
    expect(tabs.map((x) => tabLabel(x, terminalNumber(tabs, x), hosts, tr))).toEqual(["web", "SFTP · web", "?", "web (2)"]);
    expect(tabLabel(t("D", "gone"), 1, hosts, tr)).toBe("?");
  });

  it("reads only tab records from another window", () => {
    expect(readTabs([t("A", "H"), { id: "", connectionId: "H", kind: "terminal" }, { id: "B", connectionId: "H", kind: "x" }, null, 3])).toEqual([
      t("A", "H"),
    ]);
    expect(readTabs({})).toEqual([]);
  });
});

describe("input guards", () => {
  const key = (k: string, mods = "") => ({ key: k, ctrlKey: mods.includes("c"), altKey: mods.includes("a"), shiftKey: mods.includes("s") });
  it.each([
    [key("F5"), true],
    [key("F12", "s"), true],
    [key("F3"), true],
    [key("F1"), false],
    [key("r", "c"), true],
    [key("R", "cs"), true],
    [key("0", "c"), true],
    [key("+", "c"), true],
    [key("0", "ca"), false],
    [key("I", "cs"), true],
    [key("j", "cas"), true],
    [key("c", "c"), false],
    [key("t", "c"), false],
    [key("r"), false],
  ])("%j blocked: %s", (event, blocked) => {
    expect(isBlockedKey(event)).toBe(blocked);
  });

  it("keeps the browser's menu on fields and selectable text only", () => {
    document.body.innerHTML = '<input id="i"><div class="selectable"><b id="s">x</b></div><div id="d">y</div>';
    expect(allowsBrowserMenu(document.getElementById("i"))).toBe(true);
    expect(allowsBrowserMenu(document.getElementById("s")!.firstChild)).toBe(true);
    expect(allowsBrowserMenu(document.getElementById("d"))).toBe(false);
  });
});

describe("download progress", () => {
  it("follows the reports and rounds halves upward", () => {
    let p = { done: 0, total: null as number | null };
    p = applyDownloadEvent(p, { event: "Started", data: { contentLength: 200 } });
    p = applyDownloadEvent(p, { event: "Progress", data: { chunkLength: 1 } });
    expect(progressPercent(p)).toBe(1); // 0.5 % rounds up
    p = applyDownloadEvent(p, { event: "Progress", data: { chunkLength: 198 } });
    p = applyDownloadEvent(p, { event: "Finished" });
    expect(p).toEqual({ done: 199, total: 200 });
    expect(progressPercent(p)).toBe(100);
  });

  // Exact halves whose quotient the floating point puts just below the half (57 / 200 × 100 gives 28.4999…).
  it.each([
    [57, 200, 29],
    [29, 200, 15],
    [575, 1000, 58],
    [1, 3, 33],
    [2, 3, 67],
    [200, 200, 100],
  ])("%d of %d bytes is %d %%", (done, total, percent) => {
    expect(progressPercent({ done, total })).toBe(percent);
  });

  it.each([
    [{ event: "Started" as const }, null],
    [{ event: "Started" as const, data: { contentLength: 0 } }, null],
  ])("a package without a size (%j) stays indeterminate", (started, percent) => {
    const p = applyDownloadEvent(applyDownloadEvent({ done: 0, total: null }, started), { event: "Progress", data: { chunkLength: 10 } });
    expect(progressPercent(p)).toBe(percent);
  });
});

describe("About list", () => {
  const rows = creditRows({
    web: [{ name: "preact", version: "10", license: "MIT", url: "" }],
    native: [
      { name: "libssl3", version: "3", license: "Apache-2.0", url: "" },
      { name: "libfoo", version: "1", license: "MIT OR Apache-2.0", url: "" },
    ],
  });
  it.each([
    ["", ["preact", "libssl3", "libfoo"]],
    ["APACHE", ["libssl3", "libfoo"]],
    ["lib", ["libssl3", "libfoo"]],
    [" mit", []],
    ["10", []],
  ])("%j shows %j", (search, names) => {
    expect(filterCredits(rows, search).map((r) => r.name)).toEqual(names);
  });
  it("lists the front end's packages first", () => {
    expect(rows.map((r) => r.list)).toEqual(["web", "native", "native"]);
  });
});

describe("fonts", () => {
  // A page where DejaVu Sans Mono is the monospace face, Hack is installed, and Courier New is handed the
  // DejaVu face by fontconfig.
  const faces: Record<string, string> = { monospace: "dejavu", serif: "serif", "DejaVu Sans Mono": "dejavu", Hack: "hack", "Courier New": "dejavu" };
  const draw = (stack: string) => {
    const first = stack.split(",")[0].trim().replace(/"/g, "");
    return faces[first] ?? faces[stack.split(",")[1]?.trim() ?? ""] ?? null;
  };
  it("keeps families that draw by themselves and drops stand-ins", () => {
    expect(detectFonts(draw, ["Consolas", "Courier New", "DejaVu Sans Mono", "Hack"])).toEqual(["DejaVu Sans Mono", "Hack"]);
    expect(detectFonts(() => null)).toEqual([]);
  });
  it("offers a stored family that is missing after the installed ones", () => {
    expect(fontChoices(["Hack"], "Menlo")).toEqual(["Hack", "Menlo"]);
    expect(fontChoices(["Hack"], "Hack")).toEqual(["Hack"]);
    expect(fontChoices(["Hack"], "")).toEqual(["Hack"]);
  });
});
