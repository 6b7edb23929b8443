// Output reaches the page faster than the widget parses it (a `cat` of a large file). The widget refuses data
// once about 50 MB wait unparsed, so the view holds back what exceeds a budget and hands it on, in order, as
// the widget reports chunks parsed.

export interface WriteTarget {
  write(data: Uint8Array | string, parsed: () => void): void;
}

// Unparsed bytes the widget is given at most; well under its own limit, and enough for it to stay busy.
export const IN_FLIGHT_BUDGET = 8 * 1024 * 1024;

interface Piece {
  data: Uint8Array | string;
  parsed?: () => void;
}

export class PacedWriter {
  private queue: Piece[] = [];
  private inFlight = 0;

  constructor(
    private readonly target: WriteTarget,
    private readonly budget = IN_FLIGHT_BUDGET,
  ) {}

  get waiting(): number {
    return this.queue.length;
  }

  // `parsed`, when given, is called once the widget has parsed this piece.
  write(data: Uint8Array | string, parsed?: () => void): void {
    if (this.queue.length === 0 && this.inFlight < this.budget) this.send({ data, parsed });
    else this.queue.push({ data, parsed });
  }

  private send({ data, parsed }: Piece): void {
    const size = data.length;
    this.inFlight += size;
    this.target.write(data, () => {
      this.inFlight -= size;
      parsed?.();
      while (this.queue.length > 0 && this.inFlight < this.budget) this.send(this.queue.shift()!);
    });
  }
}
