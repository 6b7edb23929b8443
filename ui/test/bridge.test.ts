// @vitest-environment node
// The bridge inside the app: command and facility messages, envelopes, events, close requests, readiness.
import { describe, expect, it, vi } from "vitest";
import { deliverEvent, eventEntry, FakeBridge } from "./fakeBridge";

const bridge = vi.hoisted(() => ({ current: undefined as unknown }));

vi.hoisted(() => {
  // Installed before the modules load: insideApp is fixed at load time.
  (globalThis as Record<string, unknown>).webkit = {
    messageHandlers: { ortivane: { postMessage: (m: unknown) => (bridge.current as FakeBridge).postMessage(m as never) } },
  };
  (globalThis as Record<string, unknown>).__ORTIVANE_WINDOW__ = { label: "finestra-0123456789abcdef0123456789abcdef" };
});

import { callCommand, insideApp, whenAnswered } from "../src/lib/bridge";
import { joinPieces, type Piece } from "../src/lib/pieces";
import { emit, emitTo, listen } from "../src/lib/event";
import { CLOSE_REQUESTED_EVENT } from "../src/lib/ops";
import { getCurrentWindow, markPageReady } from "../src/lib/window";

function fresh(): FakeBridge {
  const fake = new FakeBridge();
  bridge.current = fake;
  return fake;
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("commands", () => {
  // First in this file: commands that later tests leave unanswered would keep the work waiting.
  it("puts work off until no command waits for its answer", async () => {
    const fake = fresh();
    const ran: string[] = [];
    const one = callCommand("one");
    const two = callCommand("two");
    whenAnswered(() => ran.push("a"));
    fake.messages[1].answer(2);
    await two;
    await settle();
    expect(ran).toEqual([]);
    fake.messages[0].reject("no");
    await expect(one).rejects.toBe("no");
    await settle();
    expect(ran).toEqual(["a"]);
    whenAnswered(() => ran.push("b"));
    expect(ran).toEqual(["a"]);
    await settle();
    expect(ran).toEqual(["a", "b"]);
  });

  it("sends the name with an empty argument object and resolves with ok", async () => {
    const fake = fresh();
    expect(insideApp).toBe(true);
    const answer = callCommand("window_count");
    expect(fake.messages[0].message).toEqual({ kind: "invoke", cmd: "window_count", args: {}, eventAnswers: true });
    fake.messages[0].answer(2);
    await expect(answer).resolves.toBe(2);
  });

  it("rejects with the rejection exactly as sent, record or text", async () => {
    const fake = fresh();
    const record = callCommand("keys_unlock", { password: "x" });
    const text = callCommand("open_window", { launch: null });
    expect(fake.messages[0].message.args).toEqual({ password: "x" });
    fake.messages[0].reject({ key: "Password errata.", arg: null, arg2: null });
    fake.messages[1].reject("finestra non creata");
    await expect(record).rejects.toEqual({ key: "Password errata.", arg: null, arg2: null });
    await expect(text).rejects.toBe("finestra non creata");
  });

  it("settles answers in their own order and resolves a null result", async () => {
    const fake = fresh();
    const first = callCommand("take_launch");
    const second = callCommand("window_count");
    fake.messages[1].answer(3);
    await expect(second).resolves.toBe(3);
    fake.messages[0].answer(null);
    await expect(first).resolves.toBeNull();
  });

  it("posts the envelope as JSON text and rejects what cannot be written as JSON without posting it", async () => {
    const fake = fresh();
    const answer = callCommand("store_save", { archive: { connections: [{ name: "web" }] } });
    expect(fake.posted[0]).toBe(
      '{"kind":"invoke","cmd":"store_save","args":{"archive":{"connections":[{"name":"web"}]}},"eventAnswers":true}',
    );
    fake.messages[0].answer(null);
    await expect(answer).resolves.toBeNull();
    const loop: Record<string, unknown> = {};
    loop.self = loop;
    await expect(callCommand("store_save", { archive: loop })).rejects.toThrow(TypeError);
    expect(fake.posted).toHaveLength(1);
  });

  it("takes an answer that names the last numbered event payload as that very payload", async () => {
    const fake = fresh();
    const heard: unknown[] = [];
    const stop = await listen("store-changed", (info) => heard.push(info));
    const state = { root: "/h", archive: { connections: [{ id: "A" }] } };
    const saved = callCommand("store_save", { archive: state.archive });
    deliverEvent("store-changed", { root: "/old" }, 4);
    deliverEvent("store-changed", state, 5);
    deliverEvent("keys-changed", { keys: [] });  // not numbered: the kept payload stays
    fake.messages[0].reply({ okEvent: 5 });
    const answer = await saved;
    expect(answer).toEqual(state);
    expect(answer).toBe(heard[1]);
    // A number the page does not hold (an older one, or none) is not taken for anything else.
    const older = callCommand("store_reload");
    fake.messages[1].reply({ okEvent: 4 });
    await expect(older).rejects.toThrow("risposta non valida");
    stop();
  });

  it("keeps a numbered answer with its text, for a later answer to name it", async () => {
    const fake = fresh();
    const started = callCommand("store_start");
    const state = { root: "/h", archive: { connections: [{ id: "A", name: "web \u2028 \u{1F600}" }] } };
    fake.messages[0].reply({ number: 12, ok: state });
    const answer = await started;
    expect(answer).toEqual(state);
    const again = callCommand("store_reload");
    fake.messages[1].reply({ okEvent: 12 });
    await expect(again).resolves.toBe(answer);
  });

  // A host store of many hosts, as the program sends it, and the page's copy with one host changed.
  function largeState(count: number) {
    const connections = Array.from({ length: count }, (_, i) => ({ id: `H${i}`, name: `host ${i} é \u{1F600}`, notes: "" }));
    return { root: "/h", isInternal: false, archive: { version: 1, connections, folders: [] }, error: null };
  }

  it("sends a large argument as pieces of the payload the page holds; the pieces rebuild the whole text", async () => {
    const fake = fresh();
    const state = largeState(3000);
    deliverEvent("store-changed", state, 21);
    const archive = { ...state.archive, connections: [...state.archive.connections] };
    archive.connections[1500] = { ...archive.connections[1500], notes: "cambiato" };
    const saved = callCommand("store_save", { archive, extra: 1 });
    const whole = JSON.stringify({ kind: "invoke", cmd: "store_save", args: { archive, extra: 1 }, eventAnswers: true });
    const sent = JSON.parse(fake.posted[0] as string);
    expect(sent.args).toEqual({ extra: 1 });
    expect(sent.deltas.archive.base).toBe(21);
    expect((fake.posted[0] as string).length).toBeLessThan(1000);
    expect(joinPieces(JSON.stringify(state), sent.deltas.archive.pieces)).toBe(JSON.stringify(archive));
    // The program still holds that payload: the command runs.
    fake.messages[0].answer({ saved: true });
    await expect(saved).resolves.toEqual({ saved: true });
    expect(whole.length).toBeGreaterThan(64 * 1024);
  });

  it("posts the whole text when the program asks for it, and whole texts when pieces do not pay", async () => {
    const fake = fresh();
    const state = largeState(3000);
    deliverEvent("store-changed", state, 22);
    const archive = { ...state.archive, folders: ["nuova"] };
    const saved = callCommand("store_save", { archive });
    fake.messages[0].reply({ resend: true });
    await settle();
    expect(fake.posted[1]).toBe(JSON.stringify({ kind: "invoke", cmd: "store_save", args: { archive }, eventAnswers: true }));
    fake.messages[1].answer(null);
    await expect(saved).resolves.toBeNull();

    const cases: { args: Record<string, unknown> }[] = [
      { args: { archive: { other: "x".repeat(100 * 1024) } } },  // nothing in common with the payload
      { args: { archive: state.archive.connections.slice(0, 10) } },  // small
      { args: { a: undefined, b: () => 1, c: [undefined] } },  // written as JSON.stringify writes them
    ];
    for (const c of cases) {
      void callCommand("store_save", c.args);
      expect(fake.posted.at(-1)).toBe(JSON.stringify({ kind: "invoke", cmd: "store_save", args: c.args, eventAnswers: true }));
    }
  });

  it("tells the held records of an argument by their places in the held text once that is indexed", async () => {
    const fake = fresh();
    const heard: ReturnType<typeof largeState>[] = [];
    const stop = await listen<ReturnType<typeof largeState>>("store-changed", (info) => heard.push(info));
    deliverEvent("store-changed", largeState(3000), 24);
    const held = heard[0];
    // The first save goes as pieces found by comparing texts; the page then indexes the held text.
    const first = { ...held.archive, connections: held.archive.connections.map((h, i) => (i === 9 ? { ...h, notes: "x" } : h)) };
    void callCommand("store_save", { archive: first });
    fake.messages[0].answer(null);
    await settle();
    const edited = { ...held.archive, connections: [...held.archive.connections] };
    edited.connections[2000] = { ...edited.connections[2000], name: "cambiato \u{1F600}" };
    edited.connections.splice(10, 1);
    const saved = callCommand("store_save", { archive: edited, extra: 1 });
    const sent = JSON.parse(fake.posted[1] as string);
    expect(sent.args).toEqual({ extra: 1 });
    expect(sent.deltas.archive.base).toBe(24);
    expect((fake.posted[1] as string).length).toBeLessThan(1000);
    expect(JSON.parse(joinPieces(JSON.stringify(largeState(3000)), sent.deltas.archive.pieces)!)).toEqual(edited);
    // The program no longer holds that payload: the whole text, exactly as before.
    fake.messages[1].reply({ resend: true });
    await settle();
    const whole = { kind: "invoke", cmd: "store_save", args: { archive: edited, extra: 1 }, eventAnswers: true };
    expect(fake.posted[2]).toBe(JSON.stringify(whole));
    fake.messages[2].answer(null);
    await expect(saved).resolves.toBeNull();
    stop();
  });

  it("rejects a reply that is not an envelope", async () => {
    const fake = fresh();
    fake.postMessage = () => Promise.resolve("not json");
    await expect(callCommand("window_count")).rejects.toThrow("risposta non valida");
  });
});

describe("events", () => {
  it("delivers the program's events to every listener until it stops listening", async () => {
    fresh();
    const seen: unknown[] = [];
    const stop = await listen("windows-changed", (count) => seen.push(count));
    const other = await listen("windows-changed", (count) => seen.push(`b${count}`));
    deliverEvent("windows-changed", 2);
    stop();
    stop();
    deliverEvent("windows-changed", 1);
    other();
    deliverEvent("windows-changed", 5);
    expect(seen).toEqual([2, "b2", "b1"]);
  });

  it("hands an update's tally to the listeners beside its payload", async () => {
    fresh();
    const seen: unknown[] = [];
    const stop = await listen("sftp-progress", (payload, tally) => seen.push([payload, tally]));
    eventEntry().dispatch("sftp-progress", { id: "A" }, 8192);
    deliverEvent("sftp-progress", { id: "A" });
    stop();
    expect(seen).toEqual([[{ id: "A" }, 8192], [{ id: "A" }, undefined]]);
  });

  it("keeps delivering when one listener throws", async () => {
    fresh();
    vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: unknown[] = [];
    const a = await listen("x", () => {
      throw new Error("boom");
    });
    const b = await listen("x", (p) => seen.push(p));
    deliverEvent("x", 1);
    expect(seen).toEqual([1]);
    a();
    b();
  });

  it("rebuilds an event told as pieces of the payload the page holds, and keeps it for the next one", async () => {
    fresh();
    vi.spyOn(console, "error").mockImplementation(() => {});
    const heard: unknown[] = [];
    const stop = await listen("store-changed", (info) => heard.push(info));
    const base = JSON.stringify({ root: "/h", archive: { connections: [{ id: "A", name: "\u{1F600} web" }] } });
    eventEntry().dispatchText("store-changed", base, 7);
    const next = base.replace("web", "db");
    const at = base.indexOf("web");
    eventEntry().dispatchDelta("store-changed", 7, [[0, at], "db", [at + 3, base.length]], 8);
    expect(heard[1]).toEqual(JSON.parse(next));
    eventEntry().dispatchDelta("store-changed", 8, [[0, next.length]], 9);
    expect(heard[2]).toEqual(JSON.parse(next));
    // A base the page does not hold, or pieces that do not fit it: nothing is delivered, and what is held stays.
    eventEntry().dispatchDelta("store-changed", 7, [[0, 5]], 10);
    eventEntry().dispatchDelta("store-changed", 9, [[0, next.length + 1]], 11);
    expect(heard).toHaveLength(3);
    eventEntry().dispatchDelta("store-changed", 9, [[0, next.length]], 12);
    expect(heard).toHaveLength(4);
    stop();
  });

  it("builds an event told as pieces from the held objects once the held payload is indexed", async () => {
    const fake = fresh();
    vi.useFakeTimers();
    const heard: { archive: { connections: { id: string; name: string }[] } }[] = [];
    const stop = await listen<(typeof heard)[number]>("store-changed", (info) => heard.push(info));
    const connections = Array.from({ length: 3000 }, (_, i) => ({ id: `H${i}`, name: `host ${i}` }));
    const base = JSON.stringify({ root: "/h", archive: { connections } });
    const rename = (text: string, from: string, to: string): [string, Piece[]] => {
      const at = text.indexOf(from);
      return [text.slice(0, at) + to + text.slice(at + from.length), [[0, at], to, [at + from.length, text.length]]];
    };
    eventEntry().dispatchText("store-changed", base, 30);
    // Read whole: nothing is indexed at first, and nothing is looked for while the page starts.
    const [one, onePieces] = rename(base, "host 150", "host X");
    eventEntry().dispatchDelta("store-changed", 30, onePieces, 31);
    expect(heard[1]).toEqual(JSON.parse(one));
    expect(heard[1].archive.connections[149]).not.toBe(heard[0].archive.connections[149]);
    // Once the page is free it finds the list, and the next change keeps every other host's object.
    vi.runAllTimers();
    const [two, twoPieces] = rename(one, "host 151", "host Y");
    eventEntry().dispatchDelta("store-changed", 31, twoPieces, 32);
    expect(heard[2]).toEqual(JSON.parse(two));
    expect(heard[2].archive.connections.filter((h, i) => h === heard[1].archive.connections[i])).toHaveLength(2999);
    // Sending pieces of the held payload has the list found while the program works.
    const [three, threePieces] = rename(two, "host 152", "host Z");
    eventEntry().dispatchText("store-changed", two, 33);
    const archive = { ...heard[3].archive, connections: [...heard[3].archive.connections] };
    archive.connections[152] = { ...archive.connections[152], name: "host Z" };
    void callCommand("store_save", { archive });
    expect(fake.posted.at(-1) as string).toContain('"deltas"');
    vi.runAllTimers();
    eventEntry().dispatchDelta("store-changed", 33, threePieces, 34);
    expect(heard[4]).toEqual(JSON.parse(three));
    expect(heard[4].archive.connections[153]).toBe(heard[3].archive.connections[153]);
    vi.useRealTimers();
    stop();
  });

  it("emits to all windows and to one label through the event facility", async () => {
    const fake = fresh();
    void emit("merge-into", "main");
    void emitTo("main", "adopt-tabs", [{ id: "A" }]);
    expect(fake.messages.map((m) => m.message)).toEqual([
      { kind: "plugin", plugin: "event", op: "emit", args: { event: "merge-into", payload: "main" } },
      { kind: "plugin", plugin: "event", op: "emit_to", args: { target: "main", event: "adopt-tabs", payload: [{ id: "A" }] } },
    ]);
  });
});

describe("the current window", () => {
  it("knows its label from the injected global", () => {
    expect(getCurrentWindow().label).toBe("finestra-0123456789abcdef0123456789abcdef");
  });

  it("runs the close handlers, then destroys the window", async () => {
    const fake = fresh();
    const order: string[] = [];
    let release!: () => void;
    const stop = await getCurrentWindow().onCloseRequested(
      () =>
        new Promise<void>((resolve) => {
          order.push("handler");
          release = resolve;
        }),
    );
    deliverEvent(CLOSE_REQUESTED_EVENT, null);
    await settle();
    expect(fake.messages).toEqual([]);
    release();
    await settle();
    expect(fake.messages.map((m) => m.message)).toEqual([{ kind: "plugin", plugin: "window", op: "destroy", args: {} }]);
    stop();
  });

  it("stays open when a close handler prevents the close", async () => {
    const fake = fresh();
    const stop = await getCurrentWindow().onCloseRequested((event) => event.preventDefault());
    deliverEvent(CLOSE_REQUESTED_EVENT, null);
    await settle();
    expect(fake.messages).toEqual([]);
    stop();
  });

  it("posts ready once per page", () => {
    const fake = fresh();
    markPageReady();
    markPageReady();
    expect(fake.messages.map((m) => m.message)).toEqual([{ kind: "ready" }]);
  });
});
