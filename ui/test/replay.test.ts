// A replayed screen's old queries are not answered again, with the real widget: every query xterm.js answers,
// live (answered) and replayed (silent); keys typed while the replay waits to be parsed still go out.
import "./terminalDom";
import { Terminal } from "@xterm/xterm";
import { describe, expect, it } from "vitest";
import { REPLAY_MARK, ReplayGuard } from "../src/terminal/replay";

const bytes = (text: string) => new TextEncoder().encode(text);

// A widget wired as the terminal view wires it: what it sends passes the guard on its way to the shell.
function widget() {
  const term = new Terminal();
  // Opened: the colour answers come from the shown theme.
  term.open(document.body.appendChild(document.createElement("div")));
  const guard = new ReplayGuard();
  term.parser.registerOscHandler(REPLAY_MARK, () => guard.marked());
  const sent: string[] = [];
  term.onData((data) => {
    if (guard.passes()) sent.push(data);
  });
  const write = (data: Uint8Array | string) => new Promise<void>((done) => term.write(data, done));
  const replay = (screen: string) =>
    new Promise<void>((done) =>
      term.write(guard.wrap(bytes(screen)), () => {
        guard.parsed();
        done();
      }),
    );
  return { term, sent, write, replay, guard };
}

// Each query the widget answers, and its answer.
const queries: [string, string, RegExp][] = [
  ["primary device attributes", "\x1b[c", /^\x1b\[\?[\d;]+c$/],
  ["secondary device attributes", "\x1b[>c", /^\x1b\[>[\d;]+c$/],
  ["status report", "\x1b[5n", /^\x1b\[0n$/],
  ["cursor position", "\x1b[6n", /^\x1b\[\d+;\d+R$/],
  ["private cursor position", "\x1b[?6n", /^\x1b\[\?\d+;\d+R$/],
  ["ANSI mode", "\x1b[4$p", /^\x1b\[4;\d\$y$/],
  ["private mode", "\x1b[?25$p", /^\x1b\[\?25;\d\$y$/],
  ["setting (graphic rendition)", "\x1bP$qm\x1b\\", /^\x1bP1\$r[\d;]*m\x1b\\$/],
  ["foreground colour", "\x1b]10;?\x07", /^\x1b\]10;rgb:/],
  ["background colour", "\x1b]11;?\x1b\\", /^\x1b\]11;rgb:/],
  ["cursor colour", "\x1b]12;?\x07", /^\x1b\]12;rgb:/],
  ["palette colour", "\x1b]4;1;?\x07", /^\x1b\]4;1;rgb:/],
];

describe("replayed screen", () => {
  it.each(queries)("%s: answered live, silent when replayed, answered live again", async (_, query, answer) => {
    const { sent, write, replay } = widget();
    await write(query);
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatch(answer);
    sent.length = 0;
    await replay(`$ tool\r\n${query}done\r\n$ `);
    expect(sent).toEqual([]);
    await write(query);
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatch(answer);
  });

  it("keys typed while the replay waits to be parsed, and right after it, go out", async () => {
    const { term, sent, replay } = widget();
    const parsed = replay("\x1b[c\x1b[6n".repeat(1000));
    term.input("ls", true);
    await parsed;
    term.input("\r", true);
    expect(sent).toEqual(["ls", "\r"]);
  });

  it("the mark in live output neither silences the widget nor shows", async () => {
    const { term, sent, write } = widget();
    await write(`\x1b]${REPLAY_MARK};\x07\x1b[c`);
    expect(sent).toHaveLength(1);
    term.input("x", true);
    expect(sent[1]).toBe("x");
    expect(term.buffer.active.getLine(0)?.translateToString(true)).toBe("");
  });

  it("the replayed screen is shown as written", async () => {
    const { term, replay } = widget();
    await replay("\x1b[31mred\x1b[0m \x1b[cline\r\nnext");
    const line = (n: number) => term.buffer.active.getLine(n)?.translateToString(true);
    expect([line(0), line(1)]).toEqual(["red line", "next"]);
  });
});
