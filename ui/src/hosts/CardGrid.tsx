// A grid of cards that puts in the page only the rows in view, plus a few rows around them: a folder of
// thousands of hosts or a search over them costs what a screenful costs. The rows left out keep their place as
// padding, so the list scrolls as a whole; scrolling, resizing and moving the focus along the cards (which
// scrolls them into view) bring the next rows in.
import type { ComponentChild } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";

// Rows put in the page beyond each edge of the view.
export const OVERSCAN_ROWS = 2;

export interface GridGeometry {
  columns: number;
  // The height of a row (the tallest card seen so far) and the gap between rows, in pixels.
  row: number;
  gap: number;
  // The top of the view measured from the top of the grid's first row, and the view's height.
  top: number;
  height: number;
}

export interface GridWindow {
  // Items [start, end) are in the page; `before` and `after` are the heights of the rows left out.
  start: number;
  end: number;
  before: number;
  after: number;
}

// The whole rows of `count` items that meet the view, widened by `overscan` rows on each side.
export function gridWindow(count: number, g: GridGeometry, overscan = OVERSCAN_ROWS): GridWindow {
  const columns = Math.max(1, Math.floor(g.columns));
  const rows = Math.ceil(count / columns);
  const pitch = Math.max(1, g.row + g.gap);
  const clamp = (row: number) => Math.min(rows, Math.max(0, row));
  const first = clamp(Math.floor(g.top / pitch) - overscan);
  const end = Math.max(first, clamp(Math.ceil((g.top + g.height) / pitch) + overscan));
  return {
    start: Math.min(count, first * columns),
    end: Math.min(count, end * columns),
    before: first * pitch,
    after: (rows - end) * pitch,
  };
}

// The number of columns a grid lays out: its resolved track list names one size per column.
export function trackCount(templateColumns: string): number {
  const tracks = templateColumns.trim().split(/\s+/).filter((track) => /^[\d.]+px$/.test(track));
  return Math.max(1, tracks.length);
}

// Before the first measurement: what the last grid of the same kind measured (a new search shows its cards at
// once in the right number of columns), else one column of small cards over the window's height, which
// covers the view. The first measurement takes this grid's own card height.
const lastSeen = new Map<string, GridGeometry>();
function estimate(kind: string): GridGeometry {
  const seen = lastSeen.get(kind);
  if (seen) return { ...seen, top: 0 };
  return { columns: 1, row: 72, gap: 12, top: 0, height: typeof window === "undefined" ? 800 : window.innerHeight };
}

// The height a card needs: its tallest part plus its padding and border (the row stretches the card itself).
function cardHeight(card: HTMLElement): number {
  const style = getComputedStyle(card);
  let content = 0;
  for (const part of card.children) content = Math.max(content, (part as HTMLElement).offsetHeight);
  const frame = ["paddingTop", "paddingBottom", "borderTopWidth", "borderBottomWidth"] as const;
  return content + frame.reduce((sum, side) => sum + (parseFloat(style[side]) || 0), 0);
}

// `tallest` is the tallest card this grid has shown: rows only grow while a grid lives, so the rows left out
// keep their height as others come into view.
function measure(grid: HTMLElement, scroller: HTMLElement | null, last: GridGeometry, tallest: number): GridGeometry {
  if (!scroller || scroller.clientHeight === 0) return last;
  const style = getComputedStyle(grid);
  const gap = parseFloat(style.rowGap) || 0;
  let row = tallest;
  for (const child of grid.children) row = Math.max(row, cardHeight(child as HTMLElement));
  if (row === 0) row = last.row;
  const view = scroller.getBoundingClientRect();
  // From the grid's own top: the padding that stands for the rows above counts as those rows.
  const top = view.top - grid.getBoundingClientRect().top;
  // A short list leaves the scroller short; the next, longer one may fill the window below its top.
  const height = Math.max(scroller.clientHeight, window.innerHeight - view.top);
  return { columns: trackCount(style.gridTemplateColumns), row, gap, top, height };
}

function same(a: GridWindow, b: GridWindow): boolean {
  return a.start === b.start && a.end === b.end && a.before === b.before && a.after === b.after;
}

export interface CardGridProps<T> {
  // Grids of one kind hold cards of about one size.
  kind: string;
  items: readonly T[];
  card: (item: T) => ComponentChild;
  class?: string;
  id?: string;
}

export function CardGrid<T>({ kind, items, card, class: extra, id }: CardGridProps<T>) {
  const grid = useRef<HTMLDivElement>(null);
  const [geometry, setGeometry] = useState<GridGeometry>(() => estimate(kind));
  const geometryRef = useRef(geometry);
  geometryRef.current = geometry;
  const count = items.length;
  const tallest = useRef(0);
  const countRef = useRef(count);
  countRef.current = count;
  const shown = gridWindow(count, geometry);

  // Measures again and renders again only when another set of rows is due (or a taller card was seen).
  const refresh = () => {
    const element = grid.current;
    if (!element) return;
    const last = geometryRef.current;
    const next = measure(element, element.closest<HTMLElement>(".scroll"), last, tallest.current);
    if (next === last) return;
    tallest.current = next.row;
    lastSeen.set(kind, next);
    if (next.row !== last.row || next.columns !== last.columns || next.gap !== last.gap) {
      setGeometry(next);
      return;
    }
    if (!same(gridWindow(countRef.current, next), gridWindow(countRef.current, last))) setGeometry(next);
    else geometryRef.current = next;
  };

  // After every render: the items, the content above the grid or the scroller's size may have changed.
  useLayoutEffect(refresh);

  useLayoutEffect(() => {
    const scroller = grid.current?.closest<HTMLElement>(".scroll");
    if (!scroller) return;
    scroller.addEventListener("scroll", refresh, { passive: true });
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => refresh());
    observer?.observe(scroller);
    return () => {
      scroller.removeEventListener("scroll", refresh);
      observer?.disconnect();
    };
  }, []);

  return (
    <div
      ref={grid}
      id={id}
      class={extra ? `grid ${extra}` : "grid"}
      data-count={count}
      style={{
        gridAutoRows: `minmax(${geometry.row}px, auto)`,
        paddingTop: shown.before ? `${shown.before}px` : undefined,
        paddingBottom: shown.after ? `${shown.after}px` : undefined,
      }}
    >
      {items.slice(shown.start, shown.end).map(card)}
    </div>
  );
}
