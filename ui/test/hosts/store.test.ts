// The window's host store against a hand-driven stand-in for the program: when it saves, polls, adopts and
// flushes, on fake time.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emptyArchive, newConnection, type Archive, type StoreInfo } from "../../src/hosts/model";
import { HostStoreController, RETRY_DELAY_MS, type StoreEnvironment } from "../../src/hosts/store";

interface Call {
  cmd: string;
  args?: Record<string, unknown>;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

class Program implements StoreEnvironment {
  calls: Call[] = [];
  handlers = new Map<string, (payload: unknown) => void>();
  closeHandler: (() => Promise<void>) | undefined;
  untitled = "Senza nome";
  started?: () => Promise<StoreInfo> | undefined;
  call<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
    return new Promise<T>((resolve, reject) => this.calls.push({ cmd, args, resolve: resolve as (v: unknown) => void, reject }));
  }
  listen<T>(event: string, handler: (payload: T) => void) {
    this.handlers.set(event, handler as (payload: unknown) => void);
    return Promise.resolve(() => this.handlers.delete(event));
  }
  onCloseRequested(handler: () => Promise<void>) {
    this.closeHandler = handler;
    return Promise.resolve(() => (this.closeHandler = undefined));
  }
  named(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }
  take(cmd: string): Call {
    const index = this.calls.findIndex((c) => c.cmd === cmd);
    if (index < 0) throw new Error(`no ${cmd}`);
    return this.calls.splice(index, 1)[0];
  }
}

function info(archive: Archive): StoreInfo {
  return { root: "/hosts", isInternal: false, archive, error: null };
}

const diskFull = { key: "Salvataggio non riuscito: %@", arg: "disco pieno", arg2: null };

// The answer of a save that could not write: the folder's state as it was, and why.
function failed(archive: Archive): StoreInfo {
  return { ...info(archive), error: diskFull };
}

const withHosts = (...ids: string[]): Archive => ({
  ...emptyArchive(),
  connections: ids.map((id) => newConnection({ id, name: id })),
});

const ids = (archive: Archive | null) => archive?.connections.map((h) => h.id);

let program: Program;
let store: HostStoreController;

async function started(archive = withHosts("A")): Promise<void> {
  program = new Program();
  store = new HostStoreController(program, () => undefined);
  store.start();
  program.take("store_start").resolve(info(archive));
  await vi.advanceTimersByTimeAsync(0);
}

const rename = (name: string) => (a: Archive) => ({
  ...a,
  connections: a.connections.map((h) => ({ ...h, name })),
});

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  store?.stop();
  vi.useRealTimers();
});

describe("host store start", () => {
  it("takes the answer of a store_start sent before it existed, once, and asks for no other", async () => {
    program = new Program();
    let early: ((value: StoreInfo) => void) | undefined;
    const sent = new Promise<StoreInfo>((resolve) => (early = resolve));
    let handed = 0;
    program.started = () => (handed++ === 0 ? sent : undefined);
    store = new HostStoreController(program, () => undefined);
    store.start();
    expect(program.named("store_start")).toHaveLength(0);
    early!(info(withHosts("A", "B")));
    await vi.advanceTimersByTimeAsync(0);
    expect(ids(store.archive)).toEqual(["A", "B"]);
    // Adopted as a store_start answer: the poll and the events follow as after one.
    program.handlers.get("store-changed")!(info(withHosts("A", "B", "C")));
    expect(ids(store.archive)).toEqual(["A", "B", "C"]);
    store.stop();
    // A second store of the page (a test's) starts on its own.
    store = new HostStoreController(program, () => undefined);
    store.start();
    expect(program.named("store_start")).toHaveLength(1);
  });
});

describe("host store timing", () => {
  it("saves a burst of edits once, one second after the last", async () => {
    await started();
    for (const name of ["a", "b", "c"]) {
      store.update(rename(name));
      await vi.advanceTimersByTimeAsync(400);
    }
    expect(program.named("store_save")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(599);
    expect(program.named("store_save")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    const saves = program.named("store_save");
    expect(saves).toHaveLength(1);
    expect((saves[0].args!.archive as Archive).connections[0].name).toBe("c");
  });

  it("polls every three seconds only while idle", async () => {
    await started();
    await vi.advanceTimersByTimeAsync(3000);
    expect(program.named("store_poll")).toHaveLength(1);
    store.update(rename("x"));
    await vi.advanceTimersByTimeAsync(1000); // the save goes out and stays in flight
    await vi.advanceTimersByTimeAsync(5000);
    expect(program.named("store_poll")).toHaveLength(1);
    program.take("store_save").resolve(info(withHosts("A")));
    await vi.advanceTimersByTimeAsync(3000);
    expect(program.named("store_poll")).toHaveLength(2);
  });

  it("flushes at once when the window loses the focus, and polls when it gets it", async () => {
    await started();
    store.update(rename("x"));
    window.dispatchEvent(new Event("blur"));
    expect(program.named("store_save")).toHaveLength(1);
    program.take("store_save").resolve(info(withHosts("A")));
    await vi.advanceTimersByTimeAsync(0);
    window.dispatchEvent(new Event("focus"));
    expect(program.named("store_poll")).toHaveLength(1);
  });

  it("saves before a close 200 ms after an edit, and closes at once with nothing pending", async () => {
    await started();
    store.update(rename("x"));
    await vi.advanceTimersByTimeAsync(200);
    let closed = false;
    void program.closeHandler!().then(() => (closed = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(closed).toBe(false);
    program.take("store_save").resolve(info(withHosts("A")));
    await vi.advanceTimersByTimeAsync(0);
    expect(closed).toBe(true);
    let again = false;
    void program.closeHandler!().then(() => (again = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(again).toBe(true);
    expect(program.named("store_save")).toHaveLength(0);
  });

  it("flushes before a root change and adopts the answer", async () => {
    await started();
    store.update(rename("x"));
    const choosing = store.chooseRoot("/cloud");
    await vi.advanceTimersByTimeAsync(0);
    program.take("store_save").resolve(info(withHosts("A")));
    await vi.advanceTimersByTimeAsync(0);
    const choose = program.take("store_choose_root");
    expect(choose.args).toMatchObject({ root: "/cloud" });
    choose.resolve(info(withHosts("Z")));
    await choosing;
    expect(ids(store.archive)).toEqual(["Z"]);
  });
});

describe("changes from elsewhere", () => {
  it("adopts a change when idle and keeps its own edits when busy", async () => {
    await started();
    program.handlers.get("store-changed")!(info(withHosts("A", "B")));
    expect(ids(store.archive)).toEqual(["A", "B"]);
    store.update(rename("mine"));
    program.handlers.get("store-changed")!(info(withHosts("A")));
    expect(ids(store.archive)).toEqual(["A", "B"]);
    expect(store.archive!.connections[0].name).toBe("mine");
  });

  it("adopts a received state with the records it already holds wherever their content is the same", async () => {
    const held = withHosts("A", "B", "C");
    held.connections[0] = { ...held.connections[0], tags: ["prod", "web"], port: 2222 };
    await started(held);
    const before = store.archive!;
    const copy = (): Archive => JSON.parse(JSON.stringify(before));
    // The same content again (keys in another order): nothing changes, not even the archive object.
    const same = copy();
    same.connections[0] = Object.fromEntries(Object.entries(same.connections[0]).reverse()) as never;
    program.handlers.get("store-changed")!(info(same));
    expect(store.archive).toBe(before);
    // B changed, C moved ahead of it, D is new, folders grew: the rest keep their objects.
    const next = copy();
    next.connections = [next.connections[0], next.connections[2], { ...next.connections[1], notes: "nuovo" }];
    next.connections.push(newConnection({ id: "D", name: "D" }));
    next.folders = ["Lavoro"];
    program.handlers.get("store-changed")!(info(next));
    const got = store.archive!;
    expect(got).toEqual(next);
    expect(got.connections[0]).toBe(before.connections[0]);
    expect(got.connections[1]).toBe(before.connections[2]);
    expect(got.connections[2]).toBe(next.connections[2]);
    expect(got.connections[3]).toBe(next.connections[3]);
    // A change deep inside a record is a change: a tag edited elsewhere is taken.
    const tagged = JSON.parse(JSON.stringify(got)) as Archive;
    (tagged.connections[0] as unknown as { tags: string[] }).tags[1] = "db";
    program.handlers.get("store-changed")!(info(tagged));
    expect(store.archive!.connections[0]).toBe(tagged.connections[0]);
    expect(store.archive!.connections[1]).toBe(got.connections[1]);
  });

  it("keeps hosts added elsewhere while it holds edits, without bringing back the ones it removed", async () => {
    await started(withHosts("A", "B"));
    store.update((a) => ({ ...a, connections: a.connections.filter((h) => h.id !== "B") }));
    program.handlers.get("store-changed")!(info(withHosts("A", "B", "C")));
    await vi.advanceTimersByTimeAsync(1000);
    const saved = program.take("store_save").args!.archive as Archive;
    expect(ids(saved)).toEqual(["A", "C"]);
  });

  it("keeps edits made while a save is in flight", async () => {
    await started();
    store.update(rename("one"));
    await vi.advanceTimersByTimeAsync(1000);
    store.update(rename("two"));
    program.take("store_save").resolve(info(rename("one")(withHosts("A"))));
    await vi.advanceTimersByTimeAsync(0);
    expect(store.archive!.connections[0].name).toBe("two");
    await vi.advanceTimersByTimeAsync(1000);
    expect((program.take("store_save").args!.archive as Archive).connections[0].name).toBe("two");
  });

  it("draws again after a save only when its answer shows something new beside the archive it holds", async () => {
    program = new Program();
    let draws = 0;
    store = new HostStoreController(program, () => draws++);
    store.start();
    program.take("store_start").resolve(info(withHosts("A")));
    await vi.advanceTimersByTimeAsync(0);
    const answers: [string, StoreInfo, boolean][] = [
      ["the same folder", info(withHosts("A")), false],
      ["an error", { ...info(withHosts("A")), error: { kind: "io", message: "disco pieno" } as never }, true],
      ["the same error again", { ...info(withHosts("A")), error: { kind: "io", message: "disco pieno" } as never }, false],
      ["the error gone", info(withHosts("A")), true],
      ["another folder", { ...info(withHosts("A")), root: "/altra" }, true],
      ["the internal folder", { ...info(withHosts("A")), root: "/altra", isInternal: true }, true],
    ];
    for (const [name, answer, drawn] of answers) {
      store.update(rename(name));
      await vi.advanceTimersByTimeAsync(1000);
      const before = draws;
      program.take("store_save").resolve(answer);
      await vi.advanceTimersByTimeAsync(0);
      expect(draws - before, name).toBe(drawn ? 1 : 0);
      expect(store.state, name).toBe(answer);
      expect(store.archive!.connections[0].name, name).toBe(name);
    }
  });

  it("drops edits before the first state arrives", async () => {
    program = new Program();
    store = new HostStoreController(program, () => undefined);
    store.start();
    store.update(rename("lost"));
    await vi.advanceTimersByTimeAsync(2000);
    expect(program.named("store_save")).toHaveLength(0);
  });
});

describe("a save that fails", () => {
  // How the program turns a save down: with an answer that carries the failure, or by refusing the call.
  const refusals: [string, (call: Call) => void, unknown][] = [
    ["an answer with the error", (call) => call.resolve(failed(withHosts("A"))), diskFull],
    ["a refused call", (call) => call.reject("invalid args"), "invalid args"],
  ];

  for (const [how, refuse, reason] of refusals) {
    it(`keeps the edits against every later state and tries again until it is saved (${how})`, async () => {
      await started(withHosts("A"));
      store.update(rename("mine"));
      await vi.advanceTimersByTimeAsync(1000);
      refuse(program.take("store_save"));
      await vi.advanceTimersByTimeAsync(0);
      expect(store.archive!.connections[0].name).toBe("mine");
      // The folder's state comes back, from this window's poll or another window's save: the edits stay.
      program.handlers.get("store-changed")!(info(withHosts("A")));
      expect(store.archive!.connections[0].name).toBe("mine");
      // No poll while the edits wait; the save goes again after the pause.
      await vi.advanceTimersByTimeAsync(RETRY_DELAY_MS - 1);
      expect(program.named("store_save")).toHaveLength(0);
      expect(program.named("store_poll")).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1);
      const again = program.take("store_save");
      expect((again.args!.archive as Archive).connections[0].name).toBe("mine");
      // It fails once more: still kept, and tried again.
      refuse(again);
      await vi.advanceTimersByTimeAsync(RETRY_DELAY_MS);
      const third = program.take("store_save");
      third.resolve(info(rename("mine")(withHosts("A"))));
      await vi.advanceTimersByTimeAsync(0);
      // Saved: idle again, so the next state from elsewhere is taken and polls run.
      program.handlers.get("store-changed")!(info(withHosts("A", "B")));
      expect(ids(store.archive)).toEqual(["A", "B"]);
      await vi.advanceTimersByTimeAsync(3000);
      expect(program.named("store_save")).toHaveLength(0);
      expect(program.named("store_poll").length).toBeGreaterThan(0);
    });

    it(`makes flush reject with the reason, and a later flush try again at once (${how})`, async () => {
      await started(withHosts("A"));
      store.update(rename("mine"));
      const first = store.flush();
      refuse(program.take("store_save"));
      await expect(first).rejects.toEqual(reason);
      const second = store.flush();
      const retry = program.take("store_save");
      expect((retry.args!.archive as Archive).connections[0].name).toBe("mine");
      retry.resolve(info(rename("mine")(withHosts("A"))));
      await expect(second).resolves.toBeUndefined();
      // Nothing left to save: no retry comes.
      await vi.advanceTimersByTimeAsync(RETRY_DELAY_MS * 2);
      expect(program.named("store_save")).toHaveLength(0);
    });
  }

  it("keeps the edits when Reload is asked while they cannot be saved, and leaves for another folder all the same", async () => {
    await started(withHosts("A"));
    store.update(rename("mine"));
    const reloading = store.reload();
    program.take("store_save").resolve(failed(withHosts("A")));
    await expect(reloading).rejects.toEqual(diskFull);
    expect(program.named("store_reload")).toHaveLength(0);
    expect(store.archive!.connections[0].name).toBe("mine");
    // Another folder takes the edits along in `current`.
    const choosing = store.chooseRoot("/cloud");
    program.take("store_save").resolve(failed(withHosts("A")));
    await vi.advanceTimersByTimeAsync(0);
    const choose = program.take("store_choose_root");
    expect((choose.args!.current as Archive).connections[0].name).toBe("mine");
    choose.resolve(info(rename("mine")(withHosts("A"))));
    await choosing;
    expect(store.archive!.connections[0].name).toBe("mine");
  });
});

describe("a host made here and deleted while its first save runs", () => {
  it("stays deleted when that save's change comes back before its answer", async () => {
    await started(withHosts("A"));
    store.update((a) => ({ ...a, connections: [...a.connections, newConnection({ id: "H", name: "H" })] }));
    await vi.advanceTimersByTimeAsync(1000);
    const first = program.take("store_save");
    expect(ids(first.args!.archive as Archive)).toEqual(["A", "H"]);
    store.update((a) => ({ ...a, connections: a.connections.filter((h) => h.id !== "H") }));
    // The program announces the save to every window before it answers the one that sent it.
    program.handlers.get("store-changed")!(info(withHosts("A", "H")));
    expect(ids(store.archive)).toEqual(["A"]);
    first.resolve(info(withHosts("A", "H")));
    await vi.advanceTimersByTimeAsync(1000);
    expect(ids(program.take("store_save").args!.archive as Archive)).toEqual(["A"]);
    expect(ids(store.archive)).toEqual(["A"]);
  });
});
