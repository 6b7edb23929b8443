// Which cards of a long grid are put in the page for a given view, by tables.
import { describe, expect, it } from "vitest";
import { gridWindow, trackCount } from "../../src/hosts/CardGrid";

describe("grid window", () => {
  // Rows of 90 px with gaps of 10 px: one row every 100 px.
  const at = (columns: number, top: number, height: number) => ({ columns, row: 90, gap: 10, top, height });
  it.each([
    ["nothing to show", 0, at(3, 0, 500), 2, { start: 0, end: 0, before: 0, after: 0 }],
    ["a short list whole", 10, at(3, 0, 250), 1, { start: 0, end: 10, before: 0, after: 0 }],
    ["the middle of a long list", 300, at(3, 1000, 500), 2, { start: 24, end: 51, before: 800, after: 8300 }],
    ["a view between two row edges", 300, at(3, 1050, 500), 0, { start: 30, end: 48, before: 1000, after: 8400 }],
    ["the last, partial row", 10, at(3, 250, 500), 0, { start: 6, end: 10, before: 200, after: 0 }],
    ["a grid starting below the view", 300, at(3, -600, 500), 2, { start: 0, end: 3, before: 0, after: 9900 }],
    ["a grid far below the view", 300, at(3, -5000, 500), 2, { start: 0, end: 0, before: 0, after: 10000 }],
    ["a view past the end of a list that shrank", 10, at(3, 5000, 500), 2, { start: 10, end: 10, before: 400, after: 0 }],
    ["no column measured yet", 5, at(0, 0, 250), 0, { start: 0, end: 3, before: 0, after: 200 }],
  ])("%s", (_, count, geometry, overscan, expected) => {
    const shown = gridWindow(count, geometry, overscan);
    expect(shown).toEqual(expected);
    // The rows left out and the rows shown always add up to the whole grid's height.
    const columns = Math.max(1, geometry.columns);
    const rows = Math.ceil(count / columns);
    const shownRows = Math.ceil((shown.end - shown.start) / columns);
    const whole = rows === 0 ? 0 : rows * 100 - 10;
    const inPage = shownRows === 0 ? 0 : shownRows * 100 - 10;
    expect(shown.before + inPage + shown.after + (shownRows === 0 && rows > 0 ? -10 : 0)).toBe(whole);
  });

  it.each([
    ["300px 300px 300px", 3],
    ["269.5px 269.5px", 2],
    ["none", 1],
    ["", 1],
  ])("tracks of %j: %j columns", (text, columns) => {
    expect(trackCount(text)).toBe(columns);
  });
});
