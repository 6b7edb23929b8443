// The terminal's pure rules: the key table, the output numbering across a re-attach, the reconnect line.
import { describe, expect, it } from "vitest";
import { decideKey, outgoingData, type KeyContext, type KeyDecision, type KeyFacts } from "../src/terminal/keys";
import { decideButton, type ButtonContext, type ButtonDecision, type ButtonFacts } from "../src/terminal/buttons";
import { connectsOnAttach, OutputFeed } from "../src/terminal/feed";
import { PacedWriter } from "../src/terminal/pacing";
import { lookOptions, reconnectLine, terminalTheme } from "../src/terminal/status";
import type { TerminalConnState, TerminalDataPayload } from "../src/terminal/types";
import type { TranslateValue } from "../src/lib/translate";

function key(spec: string, type = "keydown"): KeyFacts {
  const parts = spec.split("+");
  const name = parts.pop() ?? "";
  return {
    type,
    key: name,
    ctrlKey: parts.includes("Ctrl"),
    altKey: parts.includes("Alt"),
    shiftKey: parts.includes("Shift"),
    metaKey: parts.includes("Meta"),
  };
}

const plain: KeyContext = { shortcut: false, altMeta: true, hasSelection: false };

describe("decideKey", () => {
  const cases: [string, KeyFacts, Partial<KeyContext>, KeyDecision][] = [
    ["an application shortcut is left to the window", key("Ctrl+Shift+T"), { shortcut: true }, { kind: "application" }],
    ["a shortcut wins over copy", key("Ctrl+C"), { shortcut: true, hasSelection: true }, { kind: "application" }],
    ["Alt+x with Alt as Meta goes to the widget", key("Alt+x"), {}, { kind: "widget" }],
    ["Alt+x without Alt as Meta types x alone", key("Alt+x"), { altMeta: false }, { kind: "send", data: "x" }],
    ["Alt+ä without Alt as Meta types ä", key("Alt+ä"), { altMeta: false }, { kind: "send", data: "ä" }],
    ["Alt+F4 is not a character", key("Alt+F4"), { altMeta: false }, { kind: "widget" }],
    ["Ctrl+Alt+x (AltGr) goes to the widget", key("Ctrl+Alt+x"), { altMeta: false }, { kind: "widget" }],
    ["a key-up is the widget's", key("Ctrl+v", "keyup"), {}, { kind: "widget" }],
    ["a letter is the widget's", key("a"), {}, { kind: "widget" }],
    ["Ctrl+C without a selection interrupts", key("Ctrl+c"), {}, { kind: "widget" }],
    ["Ctrl+C with a selection copies", key("Ctrl+c"), { hasSelection: true }, { kind: "copy" }],
    ["Ctrl+Shift+C copies", key("Ctrl+Shift+C"), {}, { kind: "copy" }],
    ["Ctrl+Shift+C with a selection copies", key("Ctrl+Shift+C"), { hasSelection: true }, { kind: "copy" }],
    ["Ctrl+V pastes", key("Ctrl+v"), {}, { kind: "paste" }],
    ["Ctrl+Shift+V pastes", key("Ctrl+Shift+V"), {}, { kind: "paste" }],
    ["Ctrl+D goes to the widget", key("Ctrl+d"), { hasSelection: true }, { kind: "widget" }],
    ["Ctrl+Alt+C is not copy", key("Ctrl+Alt+c"), { hasSelection: true }, { kind: "widget" }],
  ];
  it.each(cases)("%s", (_, event, context, expected) => {
    expect(decideKey(event, { ...plain, ...context })).toEqual(expected);
  });
});

describe("decideButton", () => {
  const press = (button: number, shiftKey = false): ButtonFacts => ({ type: "mousedown", button, shiftKey });
  const menu: ButtonFacts = { type: "contextmenu", button: 2, shiftKey: false };
  const none: ButtonContext = { hasSelection: false, copyOnSelect: false, mouseReports: false };
  const primary: ButtonDecision = { kind: "paste", selection: "primary" };
  const clipboard: ButtonDecision = { kind: "paste", selection: "clipboard" };
  const cases: [string, ButtonFacts, Partial<ButtonContext>, ButtonDecision][] = [
    ["the middle button pastes the primary selection", press(1), {}, primary],
    ["with a selection too", press(1), { hasSelection: true }, primary],
    ["a program that asked for the mouse gets the middle button", press(1), { mouseReports: true }, { kind: "widget" }],
    ["Shift keeps the middle button's paste from such a program", press(1, true), { mouseReports: true }, primary],
    ["the right button's menu pastes the clipboard", menu, {}, clipboard],
    ["it copies a selection", menu, { hasSelection: true }, { kind: "copy" }],
    ["selecting copies already: it pastes", menu, { hasSelection: true, copyOnSelect: true }, clipboard],
    ["a left press is the widget's", press(0), { hasSelection: true }, { kind: "widget" }],
    ["a right press is the widget's (its menu request decides)", press(2), {}, { kind: "widget" }],
    ["the back and forward buttons are the widget's", press(3), {}, { kind: "widget" }],
  ];
  it.each(cases)("%s", (_, event, context, expected) => {
    expect(decideButton(event, { ...none, ...context })).toEqual(expected);
  });
});

describe("outgoingData", () => {
  it.each([
    ["\x7f", undefined, "\x7f"],
    ["\x7f", "ctrlH", "\b"],
    ["ab\x7f\x7fc", "ctrlH", "ab\b\bc"],
    ["ab\x7f", "other", "ab\x7f"],
  ])("%j with backspace %s", (data, backspace, expected) => {
    expect(outgoingData(data, backspace)).toBe(expected);
  });
});

// Records what the feed writes; chunks are named by their base64 text.
function recorder() {
  const written: string[] = [];
  const feed = new OutputFeed({
    reset: () => written.push("<reset>"),
    replay: (text) => written.push(`<replay>${text}`),
    write: (text) => written.push(text),
  });
  return { feed, written };
}

const chunk = (seq: number): TerminalDataPayload => ({ id: "T", seq, data: `c${seq}` });
const idle: TerminalConnState = { kind: "idle" };

describe("OutputFeed", () => {
  it.each([
    ["events already in the snapshot are not written again", [1, 2, 3], 2, ["c3"]],
    ["events after the snapshot follow it in order", [4, 5], 3, ["c4", "c5"]],
    ["every event is in the snapshot", [1, 2], 2, []],
    ["no event before the snapshot", [], 5, []],
    ["a repeated event is written once", [3, 3, 4], 2, ["c3", "c4"]],
  ])("%s", (_, before, snapshotSeq, after) => {
    const { feed, written } = recorder();
    for (const seq of before) feed.data(chunk(seq));
    expect(written).toEqual([]);
    feed.snapshot({ state: idle, screen: "SCREEN", seq: snapshotSeq, prompt: null });
    expect(written).toEqual(["<reset>", "<replay>SCREEN", ...after]);
    expect(feed.seq).toBe(Math.max(snapshotSeq, ...before));
  });

  it("after the snapshot writes only newer events", () => {
    const { feed, written } = recorder();
    feed.snapshot({ state: idle, screen: "", seq: 7, prompt: null });
    feed.data(chunk(7));
    feed.data(chunk(8));
    feed.data(chunk(8));
    feed.data(chunk(9));
    expect(written).toEqual(["<reset>", "c8", "c9"]);
  });
});

describe("connectsOnAttach", () => {
  it.each<[string, TerminalConnState, number, boolean, boolean]>([
    ["a brand-new tab of a host that can connect", idle, 0, true, true],
    ["a brand-new tab of a host that cannot connect", idle, 0, false, false],
    ["a reloaded tab whose session ended (output seen)", idle, 12, true, false],
    ["a reloaded connected tab", { kind: "connected", subtitle: "u@h" }, 12, true, false],
    ["a tab still connecting", { kind: "connecting" }, 1, true, false],
    ["a failed tab", { kind: "failed", message: { key: "x", arg: null, arg2: null } }, 1, true, false],
  ])("%s", (_, state, seq, canConnect, expected) => {
    expect(connectsOnAttach({ state, seq }, canConnect)).toBe(expected);
  });
});

// Texts show as key|values so the table reads without the catalogue.
const t = (k: string, ...values: TranslateValue[]) => [k, ...values].join("|");

describe("reconnect line", () => {
  it("the reconnect line is yellow and stands on a line of its own", () => {
    expect(reconnectLine(1, t)).toBe(
      "\r\n\x1b[33mConnessione persa: riconnessione tra 3 secondi (tentativo %lld di 3)…|1\x1b[0m\r\n",
    );
  });
});

describe("widget look", () => {
  it.each([
    ["nord", { background: "#2E3440", foreground: "#D8DEE9" }],
    ["light", { background: "#FAFAF7", foreground: "#26292E" }],
    ["unknown", { background: "#0C0E17", foreground: "#D9E0ED" }],
    [undefined, { background: "#0C0E17", foreground: "#D9E0ED" }],
  ])("theme %s", (name, colours) => {
    expect(terminalTheme(name)).toEqual({
      ...colours,
      cursor: colours.foreground,
      selectionBackground: "rgba(34, 211, 238, 0.35)",
    });
  });

  it.each([
    ["", "block", "block"],
    ["Fira Code", "bar", "bar"],
    ["", "underline", "underline"],
    ["", "odd", "block"],
  ])("font %j, cursor %s", (fontFamily, cursor, style) => {
    const options = lookOptions({ fontFamily, fontSize: 15, cursor, cursorBlink: false, brightBold: true });
    expect(options.cursorStyle).toBe(style);
    expect(options.fontSize).toBe(15);
    expect(options.cursorBlink).toBe(false);
    expect(options.drawBoldTextInBrightColors).toBe(true);
    expect((options.fontFamily ?? "").startsWith(fontFamily === "" ? '"Cascadia Mono"' : `"${fontFamily}", "Cascadia Mono"`)).toBe(true);
  });
});

describe("PacedWriter", () => {
  it("hands on what exceeds the budget in order, as the widget reports chunks parsed", () => {
    const given: string[] = [];
    const parsed: (() => void)[] = [];
    const writer = new PacedWriter({ write: (data, done) => (given.push(String(data)), parsed.push(done)) }, 10);
    writer.write("aaaa");
    writer.write("bbbbbbb"); // 11 in flight: over the budget from now on
    writer.write("cc");
    writer.write("d");
    expect(given).toEqual(["aaaa", "bbbbbbb"]);
    expect(writer.waiting).toBe(2);
    parsed.shift()!(); // 7 in flight
    expect(given).toEqual(["aaaa", "bbbbbbb", "cc", "d"]);
    writer.write("e"); // nothing waits and 10 in flight: still held back
    expect(given).toHaveLength(4);
    parsed.shift()!();
    expect(given).toEqual(["aaaa", "bbbbbbb", "cc", "d", "e"]);
    expect(writer.waiting).toBe(0);
  });

  it("tells each piece's own caller once the widget has parsed that piece, held ones too", () => {
    const parsed: (() => void)[] = [];
    const told: string[] = [];
    const writer = new PacedWriter({ write: (_, done) => parsed.push(done) }, 4);
    writer.write("aaaa", () => told.push("a"));
    writer.write("b", () => told.push("b"));
    writer.write("c");
    expect(told).toEqual([]);
    parsed.shift()!();
    expect(told).toEqual(["a"]);
    parsed.shift()!();
    parsed.shift()!();
    expect(told).toEqual(["a", "b"]);
  });
});
