// @vitest-environment node
// Texts told as pieces of a text both ends hold: every case must join back to exactly the text.
import { describe, expect, it } from "vitest";
import { joinPieces, textPieces, type Piece } from "../src/lib/pieces";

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
