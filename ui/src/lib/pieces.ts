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

// The length of the text that pieces of `base` stand for; undefined when they do not fit it.
export function piecesLength(base: string, pieces: unknown): number | undefined {
  if (!Array.isArray(pieces)) return undefined;
  let length = 0;
  for (const piece of pieces) {
    if (typeof piece === "string") {
      length += piece.length;
      continue;
    }
    if (!Array.isArray(piece) || piece.length !== 2) return undefined;
    const [from, to] = piece as unknown[];
    if (!Number.isInteger(from) || !Number.isInteger(to)) return undefined;
    if ((from as number) < 0 || (from as number) > (to as number) || (to as number) > base.length) return undefined;
    length += (to as number) - (from as number);
  }
  return length;
}

// The text that pieces of `base` stand for; undefined when they do not fit it.
export function joinPieces(base: string, pieces: unknown): string | undefined {
  if (piecesLength(base, pieces) === undefined) return undefined;
  return (pieces as Piece[]).map((piece) => (typeof piece === "string" ? piece : base.slice(piece[0], piece[1]))).join("");
}

// The characters from `from` to `to` of the text that pieces (which fit) of `base` stand for.
function sliceOfPieces(base: string, pieces: Piece[], from: number, to: number): string {
  const parts: string[] = [];
  let at = 0;
  for (const piece of pieces) {
    const start = typeof piece === "string" ? 0 : piece[0];
    const length = typeof piece === "string" ? piece.length : piece[1] - piece[0];
    const a = Math.max(from, at);
    const b = Math.min(to, at + length);
    if (a < b) {
      const part = typeof piece === "string" ? piece : base;
      parts.push(part.slice(start + a - at, start + b - at));
    }
    at += length;
  }
  return parts.join("");
}

// Where the elements of an array lie in a JSON text: the keys and indices that lead to it from the top, and each
// element's [start, end) in the text. A long list (the hosts of a store) is found once; when the text then changes
// inside it, only the elements that changed are read again.
export interface ArrayIndex {
  path: (string | number)[];
  open: number; // the "[" and "]" of the array
  close: number;
  starts: number[];
  ends: number[];
}

interface Frame {
  array: boolean;
  depth: number;
  path: (string | number)[];
  open: number;
  starts: number[];
  ends: number[];
  expectKey: boolean;
  key: string | undefined; // the raw text of the key whose value comes next (objects)
  keys: string[] | undefined; // every key's raw text, kept for shallow objects only
}

// Objects this shallow keep their keys, so that a key repeated on the way to the array is seen.
const KEYED_DEPTH = 2;

function isSpace(c: number): boolean {
  return c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;
}

// Walks a JSON text that JSON.parse accepts, calling `closed` for every array as it closes. Undefined when the
// text ends inside a string or a container.
function scanArrays(
  text: string,
  closed: (frame: Frame, close: number) => void,
  keyed?: Map<string, string[]>,
): boolean {
  const stack: Frame[] = [];
  const n = text.length;
  const top = () => stack[stack.length - 1];
  const valueAt = (start: number, end: number) => {
    const t = top();
    if (t?.array) {
      t.starts.push(start);
      t.ends.push(end);
    }
  };
  const open = (array: boolean, at: number) => {
    const t = top();
    const path = t === undefined ? [] : [...t.path, t.array ? t.starts.length : (t.key as string)];
    const depth = stack.length;
    const keys = !array && keyed !== undefined && depth <= KEYED_DEPTH ? [] : undefined;
    stack.push({ array, depth, path, open: at, starts: [], ends: [], expectKey: !array, key: undefined, keys });
  };
  let i = 0;
  while (i < n) {
    const c = text.charCodeAt(i);
    if (isSpace(c) || c === 0x3a /* : */) {
      if (c === 0x3a) top().expectKey = false;
      i++;
      continue;
    }
    if (c === 0x2c /* , */) {
      const t = top();
      if (!t.array) t.expectKey = true;
      i++;
      continue;
    }
    if (c === 0x22 /* " */) {
      let end = i + 1;
      for (;;) {
        const quote = text.indexOf('"', end);
        if (quote < 0) return false;
        let slashes = 0;
        while (text.charCodeAt(quote - 1 - slashes) === 0x5c) slashes++;
        end = quote + 1;
        if (slashes % 2 === 0) break;
      }
      const t = top();
      if (t !== undefined && !t.array && t.expectKey) {
        t.key = text.slice(i, end);
        t.keys?.push(t.key);
      } else {
        valueAt(i, end);
      }
      i = end;
      continue;
    }
    if (c === 0x7b /* { */ || c === 0x5b /* [ */) {
      const t = top();
      if (t?.array) t.starts.push(i);
      open(c === 0x5b, i);
      i++;
      continue;
    }
    if (c === 0x7d /* } */ || c === 0x5d /* ] */) {
      const frame = stack.pop();
      if (frame === undefined) return false;
      if (frame.array) closed(frame, i);
      const t = top();
      if (t?.array) t.ends.push(i + 1);
      // The keys of a shallow object, for the caller, by the object's path.
      if (frame.keys !== undefined) keyed?.set(frame.path.join("\u0000"), frame.keys);
      i++;
      continue;
    }
    // A number, true, false or null.
    let end = i + 1;
    while (end < n) {
      const d = text.charCodeAt(end);
      if (d === 0x2c || d === 0x5d || d === 0x7d || isSpace(d)) break;
      end++;
    }
    valueAt(i, end);
    i = end;
  }
  return stack.length === 0;
}

// The longest array no more than three levels deep whose way from the top is by keys found once each; undefined
// when the text has none worth indexing.
export function indexLongestArray(text: string): ArrayIndex | undefined {
  const keyedObjects = new Map<string, string[]>();
  let best: ArrayIndex | undefined;
  const ok = scanArrays(
    text,
    (frame, close) => {
      if (frame.depth > KEYED_DEPTH + 1 || frame.starts.length === 0) return;
      if (best !== undefined && best.starts.length >= frame.starts.length) return;
      best = { path: frame.path, open: frame.open, close, starts: frame.starts, ends: frame.ends };
    },
    keyedObjects,
  );
  if (!ok || best === undefined) return undefined;
  // Every key on the way is read, and must be found once in its object (JSON.parse keeps the last of repeated keys).
  const path: (string | number)[] = [];
  for (let k = 0; k < best.path.length; k++) {
    const step = best.path[k];
    if (typeof step === "number") {
      path.push(step);
      continue;
    }
    const keys = keyedObjects.get(best.path.slice(0, k).join("\u0000"));
    if (keys === undefined) return undefined;
    const name = JSON.parse(step) as string;
    if (keys.filter((raw) => raw === step || JSON.parse(raw) === name).length !== 1) return undefined;
    path.push(name);
  }
  return { ...best, path };
}

// A held payload: its text, its value, and where its longest array lies (undefined until it has been looked for,
// null when it has none).
export interface HeldPayload {
  text: string;
  value: unknown;
  index?: ArrayIndex | null;
}

function lastBelow(values: number[], limit: number): number {
  // The last position whose value is at most `limit` (-1 when none).
  let lo = 0;
  let hi = values.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (values[mid] <= limit) lo = mid + 1;
    else hi = mid;
  }
  return lo - 1;
}

// The value of the text that `pieces` of the held payload stand for, built from the held value: when the pieces
// change only elements of its indexed long array, only those are read (the rest are the held objects themselves);
// otherwise the whole text is read (JSON.parse reads a text faster than the index is found). Answers the new held
// payload, with the index moved along.
export function patchedPayload(held: HeldPayload, pieces: Piece[], text?: string): HeldPayload {
  // Without the new text (pieces that fit the held one), it is joined only when first read: after a save only
  // the changed hosts are read, and the page joins the text once the save's answer is read.
  const base = held.text;
  let source: string | undefined = base; // kept until the new text is joined
  let joined = text;
  const newText = (): string => {
    joined ??= joinPieces(source as string, pieces) as string;
    source = undefined;
    return joined;
  };
  const newLength = text?.length ?? (piecesLength(base, pieces) as number);
  const whole = (): HeldPayload => ({ text: newText(), value: JSON.parse(newText()) });
  const index = held.index;
  const length = held.text.length;
  const first = pieces[0];
  const last = pieces[pieces.length - 1];
  if (index === undefined || index === null || typeof first === "string" || typeof last === "string" || first[0] !== 0 || last[1] !== length)
    return whole();
  if (pieces.length > 3 || (pieces.length === 3 && typeof pieces[1] !== "string") || (pieces.length === 1 && first !== last))
    return whole();
  // The base's text from `p` to `q` became the text between the two slices.
  const p = first[1];
  const q = pieces.length === 1 ? p : last[0];
  const shift = newLength - length;
  if (p > q || p <= index.open || q > index.close) return whole();
  const i = lastBelow(index.ends, p - 1) + 1; // the first element that ends at or after p
  const j = lastBelow(index.starts, q); // the last element that starts at or before q
  if (i > j || index.starts[i] > p || index.ends[j] < q) return whole();
  const from = index.starts[i];
  const end = index.ends[j] + shift;
  const elements = `[${joined !== undefined ? joined.slice(from, end) : sliceOfPieces(base, pieces, from, end)}]`;
  let read: unknown[];
  try {
    read = JSON.parse(elements) as unknown[];
  } catch {
    return whole();
  }
  if (!Array.isArray(read) || read.length === 0) return whole();
  // The new elements' places, from the few characters read.
  let spans: Frame | undefined;
  scanArrays(elements, (frame) => {
    if (frame.depth === 0) spans = frame;
  });
  if (spans === undefined || spans.starts.length !== read.length) return whole();
  // The held value along the path, copied; everything else is shared.
  const copy = (value: unknown, depth: number): unknown => {
    if (depth === index.path.length) {
      if (!Array.isArray(value) || value.length !== index.starts.length) return undefined;
      return [...value.slice(0, i), ...read, ...value.slice(j + 1)];
    }
    const step = index.path[depth];
    if (value === null || typeof value !== "object" || Array.isArray(value) !== (typeof step === "number")) return undefined;
    const inner = copy((value as Record<string | number, unknown>)[step], depth + 1);
    if (inner === undefined) return undefined;
    if (Array.isArray(value)) {
      const out = [...value];
      out[step as number] = inner;
      return out;
    }
    return { ...(value as Record<string, unknown>), [step]: inner };
  };
  const value = copy(held.value, 0);
  if (value === undefined) return whole();
  const moved = (at: number) => at + from - 1;
  return {
    get text() {
      return newText();
    },
    value,
    index: {
      path: index.path,
      open: index.open,
      close: index.close + shift,
      starts: [...index.starts.slice(0, i), ...spans.starts.map(moved), ...index.starts.slice(j + 1).map((s) => s + shift)],
      ends: [...index.ends.slice(0, i), ...spans.ends.map(moved), ...index.ends.slice(j + 1).map((e) => e + shift)],
    },
  };
}

// How far past the last held record found the next one is looked for (records removed in one go).
const LOOK_AHEAD = 64;

// A value whose long list holds elements of the held payload's indexed list, as pieces of the held text: each run
// of elements that follow one another there is one slice of it (the held text is what those objects were read
// from, and records are replaced, never changed in place), everything else is written. Undefined when the held
// payload has no index, when the list is not the value's own entry named like the indexed one, or when fewer
// than half its elements are held ones: the caller then writes the whole text.
export function heldPieces(value: unknown, held: HeldPayload): Piece[] | undefined {
  const index = held.index;
  if (index === undefined || index === null || index.path.length === 0) return undefined;
  const name = index.path[index.path.length - 1];
  if (typeof name !== "string" || value === null || typeof value !== "object" || Array.isArray(value)) return undefined;
  if (!Object.prototype.hasOwnProperty.call(value, name) || "toJSON" in value) return undefined;
  const list = (value as Record<string, unknown>)[name];
  let heldList: unknown = held.value;
  for (const step of index.path) {
    if (heldList === null || typeof heldList !== "object") return undefined;
    heldList = (heldList as Record<string | number, unknown>)[step];
  }
  if (!Array.isArray(list) || !Array.isArray(heldList) || heldList.length !== index.starts.length) return undefined;
  const heldAt = heldList as unknown[];
  // A held record is looked for at its own place and a little way after the last one found: an edit replaces,
  // removes or adds a few records and keeps the order of the rest. One found nowhere near is written.
  const position = (element: unknown, next: number, i: number): number => {
    if (element === null || typeof element !== "object") return -1;
    if (i < heldAt.length && heldAt[i] === element) return i;
    const end = Math.min(heldAt.length, next + LOOK_AHEAD);
    for (let k = next; k < end; k++) if (heldAt[k] === element) return k;
    return -1;
  };
  const pieces: Piece[] = [];
  const write = (text: string) => {
    const last = pieces[pieces.length - 1];
    if (typeof last === "string") pieces[pieces.length - 1] = last + text;
    else pieces.push(text);
  };
  let matched = 0;
  let first = true;
  for (const [key, entry] of Object.entries(value as Record<string, unknown>)) {
    if (key !== name) {
      const text = JSON.stringify(entry) as string | undefined;
      if (text === undefined) continue;
      write(`${first ? "{" : ","}${JSON.stringify(key)}:${text}`);
      first = false;
      continue;
    }
    write(`${first ? "{" : ","}${JSON.stringify(key)}:[`);
    first = false;
    // The current run of held elements: from `from` to `to`, both included.
    let from = -1;
    let to = -1;
    let next = 0;
    const endRun = () => {
      if (from >= 0) pieces.push([index.starts[from], index.ends[to]]);
      from = -1;
    };
    list.forEach((element, i) => {
      const k = position(element, next, i);
      if (k >= 0 && from >= 0 && k === to + 1) {
        to = k;
      } else {
        endRun();
        if (i > 0) write(",");
        if (k >= 0) from = to = k;
        else write((JSON.stringify(element) as string | undefined) ?? "null");
      }
      if (k >= 0) {
        matched++;
        next = k + 1;
      }
    });
    endRun();
    write("]");
  }
  write("}");
  return matched * 2 >= list.length && matched > 0 ? pieces : undefined;
}
