// A large text told as pieces of another text that both ends already hold: [FROM, TO] is a slice of that text
// (in the string's own UTF-16 code units), a string stands for itself. A host store saved after one edit differs
// from the store the page was last sent in a few hundred characters out of megabytes.
export type Piece = [number, number] | string;

// How much of the text must come from the base for pieces to be worth sending.
const MIN_SHARED = 0.5;
// The start and end of `text` looked up in `base`: the text may lie anywhere in it (an archive inside a state).
const PROBE = 64;
// Equal runs are compared this many characters at a time before the last run is compared one by one.
const STRIDE = 4096;

function isHigh(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff;
}

function isLow(code: number): boolean {
  return code >= 0xdc00 && code <= 0xdfff;
}

// Characters of `a` from `i` and of `b` from `j` that are equal, going forward.
function sameForward(a: string, i: number, b: string, j: number, limit: number): number {
  let n = 0;
  while (n + STRIDE <= limit && a.substring(i + n, i + n + STRIDE) === b.substring(j + n, j + n + STRIDE)) n += STRIDE;
  while (n < limit && a.charCodeAt(i + n) === b.charCodeAt(j + n)) n++;
  return n;
}

// Characters of `a` before `i` and of `b` before `j` that are equal, going backward.
function sameBackward(a: string, i: number, b: string, j: number, limit: number): number {
  let n = 0;
  while (n + STRIDE <= limit && a.substring(i - n - STRIDE, i - n) === b.substring(j - n - STRIDE, j - n)) n += STRIDE;
  while (n < limit && a.charCodeAt(i - n - 1) === b.charCodeAt(j - n - 1)) n++;
  return n;
}

// `text` as pieces of `base`: the run of the base its start repeats, what differs, and the run its end repeats.
// Undefined when less than half of it would come from the base. Pieces never cut a surrogate pair.
export function textPieces(text: string, base: string): Piece[] | undefined {
  const n = text.length;
  if (n === 0) return undefined;
  const probe = Math.min(PROBE, n);
  let start = base.indexOf(text.slice(0, probe));
  let prefix = 0;
  if (start >= 0) prefix = sameForward(text, 0, base, start, Math.min(n, base.length - start));
  else start = 0;
  if (prefix > 0 && prefix < n && isHigh(text.charCodeAt(prefix - 1))) prefix--;
  let end = base.lastIndexOf(text.slice(n - probe));
  let suffix = 0;
  if (end >= 0) {
    end += probe;
    suffix = sameBackward(text, n, base, end, Math.min(n - prefix, end - (start + prefix)));
  }
  if (suffix > 0 && isLow(text.charCodeAt(n - suffix))) suffix--;
  if (prefix + suffix < n * MIN_SHARED) return undefined;
  const pieces: Piece[] = [];
  if (prefix > 0) pieces.push([start, start + prefix]);
  if (prefix + suffix < n) pieces.push(text.slice(prefix, n - suffix));
  if (suffix > 0) pieces.push([end - suffix, end]);
  return pieces;
}

// The text that pieces of `base` stand for; undefined when they do not fit it.
export function joinPieces(base: string, pieces: unknown): string | undefined {
  if (!Array.isArray(pieces)) return undefined;
  const parts: string[] = [];
  for (const piece of pieces) {
    if (typeof piece === "string") {
      parts.push(piece);
      continue;
    }
    if (!Array.isArray(piece) || piece.length !== 2) return undefined;
    const [from, to] = piece as unknown[];
    if (!Number.isInteger(from) || !Number.isInteger(to)) return undefined;
    if ((from as number) < 0 || (from as number) > (to as number) || (to as number) > base.length) return undefined;
    parts.push(base.slice(from as number, to as number));
  }
  return parts.join("");
}
