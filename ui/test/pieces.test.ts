// @vitest-environment node
// Texts told as pieces of a text both ends hold: every case must join back to exactly the text.
import { describe, expect, it } from "vitest";
import {
  heldPieces,
  indexLongestArray,
  joinPieces,
  patchedPayload,
  textPieces,
  type HeldPayload,
  type Piece,
} from "../src/lib/pieces";

// A state as the program writes it: an archive of many hosts inside a larger object.
function archiveText(hosts: number, change: (i: number) => string = () => ""): string {
  const records = [];
  for (let i = 0; i < hosts; i++)
    records.push(`{"id":"${String(i).padStart(8, "0")}","name":"host ${i}","notes":"${change(i)}"}`);
  return `{"version":1,"connections":[${records.join(",")}],"folders":[]}`;
}
const archive = archiveText(2000);
const state = `{"root":"/home/u/Hosts","isInternal":false,"archive":${archive},"error":null}`;
const emoji = "\u{1F600}";

describe("textPieces", () => {
  const cases: { name: string; base: string; text: string; literal: number; shared: boolean }[] = [
    { name: "the archive inside the state, unchanged", base: state, text: archive, literal: 0, shared: true },
    { name: "one host changed", base: state, text: archiveText(2000, (i) => (i === 1234 ? "x" : "")), literal: 2, shared: true },
    { name: "the first host changed", base: state, text: archiveText(2000, (i) => (i === 0 ? "x" : "")), literal: 2, shared: true },
    { name: "the last host changed", base: state, text: archiveText(2000, (i) => (i === 1999 ? "x" : "")), literal: 80, shared: true },
    { name: "a host added at the end", base: state, text: archiveText(2001), literal: 80, shared: true },
    { name: "hosts removed", base: state, text: archiveText(1990), literal: 80, shared: true },
    // Only what lies before the first change and after the last one comes from the base.
    { name: "two hosts changed far apart", base: state, text: archiveText(2000, (i) => (i === 10 || i === 1990 ? "y" : "")), literal: 0, shared: false },
    { name: "half the hosts changed", base: state, text: archiveText(2000, (i) => (i % 2 ? "z" : "")), literal: 0, shared: false },
    { name: "a text unlike the base", base: state, text: "x".repeat(archive.length), literal: 0, shared: false },
    { name: "an empty base", base: "", text: archive, literal: 0, shared: false },
    { name: "the base itself", base: state, text: state, literal: 0, shared: true },
    // A change in the second half of a surrogate pair: no piece may end or start inside the pair.
    {
      name: "a pair changed in its low half",
      base: `{"a":"${"p".repeat(500)}${emoji}${"q".repeat(500)}"}`,
      text: `{"a":"${"p".repeat(500)}\u{1F601}${"q".repeat(500)}"}`,
      literal: 2,
      shared: true,
    },
    {
      name: "a pair changed in its high half",
      base: `{"a":"${"p".repeat(500)}\u{1F600}${"q".repeat(500)}"}`,
      text: `{"a":"${"p".repeat(500)}\u{10600}${"q".repeat(500)}"}`,
      literal: 2,
      shared: true,
    },
    { name: "pairs everywhere", base: `[${`"${emoji}é",`.repeat(3000)}1]`, text: `[${`"${emoji}é",`.repeat(3000)}2]`, literal: 80, shared: true },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const pieces = textPieces(c.text, c.base);
      if (!c.shared) {
        expect(pieces).toBeUndefined();
        return;
      }
      expect(pieces).toBeDefined();
      expect(joinPieces(c.base, pieces)).toBe(c.text);
      const slices = pieces!.filter((p): p is [number, number] => typeof p !== "string");
      for (const [from, to] of slices) {
        // Both ends of every slice fall between characters of the base.
        expect(c.base.charCodeAt(from)).not.toSatisfy((u: number) => u >= 0xdc00 && u <= 0xdfff);
        expect(c.base.charCodeAt(to - 1)).not.toSatisfy((u: number) => u >= 0xd800 && u <= 0xdbff);
      }
      const literal = pieces!.filter((p) => typeof p === "string").join("");
      expect(literal.length).toBeLessThanOrEqual(c.literal);
    });
  }
});

describe("joinPieces", () => {
  it("joins slices and texts in order", () => {
    expect(joinPieces("abcdef", [[0, 2], "XY", [4, 6], [0, 0]])).toBe("abXYef");
    expect(joinPieces("abc", [])).toBe("");
  });

  it("refuses pieces that do not fit the base", () => {
    const bad: unknown[] = [
      [[0, 7]],
      [[-1, 2]],
      [[3, 2]],
      [[0.5, 2]],
      [[0, "2"]],
      [[0]],
      [[0, 1, 2]],
      [{ from: 0, to: 1 }],
      [null],
      "abc",
      { 0: [0, 1] },
    ];
    for (const pieces of bad) expect(joinPieces("abcdef", pieces as Piece[])).toBeUndefined();
  });
});

describe("patchedPayload", () => {
  // A state as the program sends it, and texts derived from it by one edit each.
  const hosts = (count: number, name = (i: number) => `host ${i}`) =>
    Array.from({ length: count }, (_, i) => ({ id: `H${i}`, name: name(i), tags: ["a", `z${i % 3}`], port: 22 }));
  const state = (connections: unknown[], root = "/h") =>
    JSON.stringify({ root, isInternal: false, archive: { version: 1, connections, folders: ["x"] }, error: null });
  const base = state(hosts(400));
  const edited = (edit: (list: ReturnType<typeof hosts>) => unknown[], root?: string) => state(edit(hosts(400)), root);

  const cases: { name: string; base?: string; text: string; shares: boolean }[] = [
    { name: "one host changed", text: edited((l) => l.map((h, i) => (i === 200 ? { ...h, name: "cambiato" } : h))), shares: true },
    { name: "the first host changed", text: edited((l) => l.map((h, i) => (i === 0 ? { ...h, port: 2222 } : h))), shares: true },
    { name: "the last host changed", text: edited((l) => l.map((h, i) => (i === 399 ? { ...h, tags: [] } : h))), shares: true },
    { name: "a host added at the end", text: edited((l) => [...l, { id: "N", name: "nuovo" }]), shares: true },
    { name: "a host added in the middle", text: edited((l) => [...l.slice(0, 100), { id: "N" }, ...l.slice(100)]), shares: true },
    { name: "a host removed", text: edited((l) => l.filter((_, i) => i !== 150)), shares: true },
    { name: "the last host removed", text: edited((l) => l.slice(0, 399)), shares: true },
    { name: "two neighbours changed", text: edited((l) => l.map((h, i) => (i === 10 || i === 11 ? { ...h, name: "x" } : h))), shares: true },
    { name: "an edit outside the list", text: edited((l) => l, "/altro"), shares: false },
    { name: "every host removed", text: edited(() => []), shares: false },
    { name: "a host's text with quotes and backslashes", text: edited((l) => l.map((h, i) => (i === 7 ? { ...h, name: 'a"b\\\\"c\\' } : h))), shares: true },
    {
      name: "a list of numbers, one made longer",
      base: JSON.stringify({ a: Array.from({ length: 50 }, (_, i) => i * 10) }),
      text: JSON.stringify({ a: Array.from({ length: 50 }, (_, i) => (i === 20 ? 2001 : i * 10)) }),
      shares: true,
    },
    {
      name: "spaces between the elements",
      base: `{"a": [ 1 , 2 , 3 , 4 , 5 ,  6 ] , "b" : 1}`,
      text: `{"a": [ 1 , 2 , 33 , 4 , 5 ,  6 ] , "b" : 1}`,
      shares: true,
    },
    {
      // JSON.parse keeps the last of repeated keys: the first list, however long, is not the value's.
      name: "a key repeated on the way",
      base: `{"a":[1,2,3,4,5,6,7],"a":[9]}`,
      text: `{"a":[1,2,3,0,5,6,7],"a":[9]}`,
      shares: false,
    },
    {
      name: "a list deeper than three levels",
      base: JSON.stringify({ a: { b: { c: { d: [1, 2, 3, 4, 5, 6] } } } }),
      text: JSON.stringify({ a: { b: { c: { d: [1, 2, 3, 7, 5, 6] } } } }),
      shares: false,
    },
    {
      name: "a list at the top",
      base: JSON.stringify(hosts(50)),
      text: JSON.stringify(hosts(50, (i) => (i === 25 ? "x" : `host ${i}`))),
      shares: true,
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const from = c.base ?? base;
      const held = { text: from, value: JSON.parse(from) as unknown, index: indexLongestArray(from) ?? null };
      // Pieces as the program writes them: the common start, what differs, the common end.
      let p = 0;
      while (p < from.length && p < c.text.length && from[p] === c.text[p]) p++;
      let s = 0;
      while (s < from.length - p && s < c.text.length - p && from[from.length - 1 - s] === c.text[c.text.length - 1 - s]) s++;
      const pieces: Piece[] = [[0, p]];
      if (p + s < c.text.length) pieces.push(c.text.slice(p, c.text.length - s));
      pieces.push([from.length - s, from.length]);
      expect(joinPieces(from, pieces)).toBe(c.text);
      const next = patchedPayload(held, pieces, c.text);
      expect(next.text).toBe(c.text);
      expect(next.value).toEqual(JSON.parse(c.text));
      // Without the new text: the same value and places, the text joined when it is read.
      const lazy = patchedPayload(held, pieces);
      expect(lazy.value).toEqual(next.value);
      expect(lazy.index).toEqual(next.index);
      expect(lazy.text).toBe(c.text);
      const list = (v: unknown): unknown[] => {
        const o = v as { archive?: { connections: unknown[] }; a?: unknown };
        return Array.isArray(v) ? v : (o.archive?.connections ?? (Array.isArray(o.a) ? o.a : []));
      };
      const before = list(held.value);
      const after = list(next.value);
      const shared = after.filter((e) => typeof e === "object" && before.includes(e)).length;
      // Without an index the whole text is read.
      const unindexed = patchedPayload({ text: from, value: held.value }, pieces, c.text);
      expect(unindexed.value).toEqual(JSON.parse(c.text));
      expect(unindexed.index).toBeUndefined();
      if (c.shares) {
        expect(next.index).toBeDefined();
        if (typeof before[0] === "object") expect(shared).toBeGreaterThan(before.length - 5);
        // The next edit starts from the updated places: one more change reads back the same as JSON.parse.
        const again = c.text.replace(/"tags":\["a","z2"\]/, '"tags":["b"]').replace(/1\b/, "8");
        if (again !== c.text) {
          let p2 = 0;
          while (p2 < c.text.length && p2 < again.length && c.text[p2] === again[p2]) p2++;
          let s2 = 0;
          while (s2 < c.text.length - p2 && s2 < again.length - p2 && c.text[c.text.length - 1 - s2] === again[again.length - 1 - s2]) s2++;
          const pieces2: Piece[] = [[0, p2]];
          if (p2 + s2 < again.length) pieces2.push(again.slice(p2, again.length - s2));
          pieces2.push([c.text.length - s2, c.text.length]);
          expect(patchedPayload(next, pieces2, again).value).toEqual(JSON.parse(again));
        }
      } else if (typeof before[0] === "object") {
        expect(shared).toBe(0);
      }
    });
  }
});

describe("heldPieces", () => {
  interface Host {
    id: string;
    name: string;
    tags?: string[];
    [key: string]: unknown;
  }
  interface Store {
    archive: { connections: Host[]; [key: string]: unknown };
  }
  const hosts = Array.from({ length: 400 }, (_, i) => ({ id: `H${i}`, name: `host ${i} è \u{1F600}`, tags: ["a", `z${i % 3}`] }));
  const stateText = JSON.stringify({
    root: "/h",
    isInternal: false,
    archive: { version: 2, connections: hosts, folders: ["x"], folderDates: { x: "2026" } },
    error: null,
  });
  const hold = (text: string): HeldPayload => ({ text, value: JSON.parse(text), index: indexLongestArray(text) ?? null });
  // The held text is the program's, which may space its elements otherwise than JSON.stringify does.
  const spaced = stateText.replace(/\{"id":/g, '{ "id" :').replace(/\],"folders"/, ' ] ,"folders"');
  const list = (held: HeldPayload) => (held.value as Store).archive;
  const edit = (i: number, fields: Partial<Host>) => (a: Store["archive"]) => ({
    ...a,
    connections: a.connections.map((h, k) => (k === i ? { ...h, ...fields } : h)),
  });

  const cases: [string, (a: Store["archive"]) => unknown, number][] = [
    ["nothing changed", (a) => a, 3],
    ["one host edited", edit(200, { name: "cambiato" }), 5],
    ["the first host edited", edit(0, { tags: [] }), 3],
    ["the last host edited", edit(399, { port: 2222 }), 3],
    ["a host added", (a) => ({ ...a, connections: [...a.connections, { id: "N", name: "nuovo" }] }), 3],
    ["a host removed", (a) => ({ ...a, connections: a.connections.filter((_, k) => k !== 150) }), 5],
    ["hosts reordered", (a) => ({ ...a, connections: [...a.connections.slice(0, 10).reverse(), ...a.connections.slice(10)] }), 23],
    ["a held host twice", (a) => ({ ...a, connections: [...a.connections, a.connections[5]] }), 5],
    ["entries in another order, one more and one without a text", (a) => {
      const { connections, ...rest } = a;
      return { extra: [1, "è"], connections, gone: undefined, ...rest };
    }, 3],
    ["a host without a text and one that is not an object", (a) => ({ ...a, connections: [...a.connections, undefined, 7] }), 3],
  ];
  for (const [kind, held] of [["compact", hold(stateText)], ["spaced", hold(spaced)]] as const) {
    it.each(cases)(`tells the value by places in the ${kind} held text: %s`, (_name, change, most) => {
      const value = change(list(held));
      const pieces = heldPieces(value, held);
      expect(pieces).toBeDefined();
      expect(pieces!.length).toBeLessThanOrEqual(most);
      expect(JSON.stringify(JSON.parse(joinPieces(held.text, pieces)!))).toBe(JSON.stringify(value));
    });
  }

  it("follows the places along after the held payload is patched", () => {
    const held = hold(stateText);
    const next = JSON.stringify({ ...(held.value as object), archive: edit(100, { name: "altrove" })(list(held)) });
    const moved = patchedPayload(held, textPieces(next, held.text)!, next);
    expect((moved.value as Store).archive.connections[101]).toBe(list(held).connections[101]);
    const value = edit(300, { name: "dopo" })(list(moved));
    const pieces = heldPieces(value, moved)!;
    expect(pieces.length).toBe(5);
    expect(JSON.stringify(JSON.parse(joinPieces(moved.text, pieces)!))).toBe(JSON.stringify(value));
  });

  it("leaves to the whole text what it cannot tell by the held records", () => {
    const held = hold(stateText);
    const archive = list(held);
    const copies = JSON.parse(JSON.stringify(archive)) as Store["archive"];
    const half = { ...archive, connections: archive.connections.map((h, i) => (i % 2 ? { ...h } : h)).slice(1) };
    const refused: [string, unknown, HeldPayload][] = [
      ["no index", archive, { ...held, index: undefined }],
      ["no list worth indexing", archive, { ...held, index: null }],
      ["copies of the held records", copies, held],
      ["fewer than half held", half, held],
      ["no list of that name", { version: 2, hosts: archive.connections }, held],
      ["a value that writes itself", { ...archive, toJSON: () => ({}) }, held],
      ["a list", archive.connections, held],
      ["a text", "connections", held],
    ];
    for (const [name, value, from] of refused) expect(heldPieces(value, from), name).toBeUndefined();
  });
});
