// Where the terminal's paste reads the clipboard: the program's read first (it takes every owner's text), the
// page's own readers only when the program did not answer; the primary selection only through the program.
import { afterEach, describe, expect, it, vi } from "vitest";
import { readFrom, readText, type PasteSources } from "../src/terminal/clipboard";

// A reader's outcome: its text, a refusal (null), or absent (undefined: the page has no such reader).
type Outcome = string | null | undefined;

function sources(system: Outcome, page: Outcome, editing: string) {
  const asked: string[] = [];
  const reader = (name: string, outcome: Outcome) =>
    outcome === undefined
      ? undefined
      : () => {
          asked.push(name);
          return outcome === null ? Promise.reject(new Error("refused")) : Promise.resolve(outcome);
        };
  const made: PasteSources = {
    system: reader("system", system),
    page: reader("page", page),
    editing: () => {
      asked.push("editing");
      return editing;
    },
  };
  return { made, asked };
}

describe("readFrom", () => {
  it.each<[string, Outcome, Outcome, string, string, string[]]>([
    ["the program's text is pasted", "from xclip", "", "", "from xclip", ["system"]],
    // The program answers "" for an empty clipboard and for an owner that did not answer in time: the page's
    // readers would wait on that owner again.
    ["the program's empty answer is final", "", "page text", "edit text", "", ["system"]],
    ["the program did not answer: the page's clipboard", null, "page text", "edit text", "page text", ["system", "page"]],
    ["nothing from the program or the page: the editing command", null, "", "edit text", "edit text", ["system", "page", "editing"]],
    ["the page's clipboard refused: the editing command", null, null, "edit text", "edit text", ["system", "page", "editing"]],
    ["outside the program: the page's clipboard", undefined, "page text", "edit text", "page text", ["page"]],
    ["outside the program, the page's clipboard empty: the editing command", undefined, "", "edit text", "edit text", ["page", "editing"]],
    ["no asynchronous clipboard at all", undefined, undefined, "edit text", "edit text", ["editing"]],
  ])("%s", async (_, system, page, editing, pasted, asked) => {
    const made = sources(system, page, editing);
    expect(await readFrom(made.made)).toBe(pasted);
    expect(made.asked).toEqual(asked);
  });
});

describe("readText", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  // The page's readers know the clipboard only: asked for the primary selection, they would paste the wrong text.
  it("never takes the page's clipboard for the primary selection", async () => {
    const page = vi.fn(() => Promise.resolve("clipboard text"));
    vi.stubGlobal("navigator", { clipboard: { readText: page } });
    expect(await readText("primary")).toBe("");
    expect(page).not.toHaveBeenCalled();
    expect(await readText("clipboard")).toBe("clipboard text");
    expect(page).toHaveBeenCalledTimes(1);
  });
});
