// A modal dialog holds the keyboard: where the focus goes when it opens, how Tab moves inside it, what lies
// behind it while it is open, and where the focus goes back to when it closes, stacked dialogs included.
import { afterEach, describe, expect, it } from "vitest";
import { act } from "preact/test-utils";
import { useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import { mount } from "./render";
import { ConfirmDialog, InputDialog, Modal, NoticeDialog } from "../src/kit/Modal";
import { PromptDialog } from "../src/kit/PromptDialog";

afterEach(() => {
  document.body.innerHTML = "";
});

const focused = () => (document.activeElement as HTMLElement | null)?.id || document.activeElement?.tagName || "none";

async function tab(shift = false) {
  await act(() => {
    const event = new KeyboardEvent("keydown", { key: "Tab", shiftKey: shift, bubbles: true, cancelable: true });
    (document.activeElement ?? document.body).dispatchEvent(event);
  });
}

describe("opening a dialog", () => {
  const cases: [string, () => ComponentChildren, string][] = [
    [
      "its first field",
      () => (
        <form>
          <h2 id="title">Nuova regola</h2>
          <select id="host">
            <option>web</option>
          </select>
          <input id="name" />
          <button type="submit" id="save">Salva</button>
        </form>
      ),
      "host",
    ],
    [
      "past a field that is disabled or hidden",
      () => (
        <>
          <input id="off" disabled />
          <div style={{ display: "none" }}>
            <input id="hidden" />
          </div>
          <input id="hidden-too" hidden />
          <textarea id="notes" />
        </>
      ),
      "notes",
    ],
    [
      "its default button when it has no field",
      () => (
        <>
          <button type="button" id="cancel">Annulla</button>
          <button type="button" class="btn primary" id="ok">OK</button>
        </>
      ),
      "ok",
    ],
    [
      "its submit button when it has no field",
      () => (
        <form>
          <button type="button" id="back">Indietro</button>
          <button type="submit" id="go">Continua</button>
        </form>
      ),
      "go",
    ],
    [
      "the control it names over its first field",
      () => (
        <>
          <input type="radio" name="mode" id="ask" />
          <button type="button" class="btn primary" id="done" data-autofocus>Fine</button>
        </>
      ),
      "done",
    ],
    [
      "its first control when it has neither field nor default button",
      () => (
        <>
          <a id="nowhere">text</a>
          <a href="#licence" id="licence">Licenza</a>
          <button type="button" id="close">Chiudi</button>
        </>
      ),
      "licence",
    ],
    ["the dialog itself when nothing in it takes the focus", () => <p id="text">Ricerca di aggiornamenti…</p>, "dialog"],
  ];

  it.each(cases)("moves the focus to %s", async (_, content, expected) => {
    await mount(
      <main>
        <button id="opener">apri</button>
        <Modal onCancel={() => {}}>{content()}</Modal>
      </main>,
    );
    const box = document.querySelector(".modal") as HTMLElement;
    box.id = box.id || "dialog";
    expect(box.contains(document.activeElement)).toBe(true);
    expect(focused()).toBe(expected === "dialog" ? box.id : expected);
  });

  it.each([
    ["InputDialog", () => <InputDialog title="t" initial="x" confirm="OK" onConfirm={() => {}} onCancel={() => {}} />, "INPUT"],
    ["ConfirmDialog (its cancel button)", () => <ConfirmDialog title="t" confirm="Elimina" onConfirm={() => {}} onCancel={() => {}} />, "Cancel"],
    ["NoticeDialog (OK)", () => <NoticeDialog title="t" message="m" onClose={() => {}} />, "OK"],
    [
      "PromptDialog (its first field)",
      () => (
        <PromptDialog
          prompt={{ promptId: "p", prompt: { title: "t", instruction: "", fields: [{ text: "a", echo: true }, { text: "b", echo: false }] } }}
          onDone={() => {}}
        />
      ),
      "INPUT:text",
    ],
  ])("puts the stock %s where it declares", async (_, dialog, expected) => {
    await mount(dialog());
    const active = document.activeElement as HTMLElement;
    const shownAs =
      active instanceof HTMLButtonElement ? active.textContent : active instanceof HTMLInputElement && expected.includes(":") ? `INPUT:${active.type}` : active.tagName;
    expect(shownAs).toBe(expected);
    expect(document.querySelector(".modal")!.contains(active)).toBe(true);
  });
});

describe("Tab in a dialog", () => {
  // The same dialog for every row: a radio group (one stop), a field, a hidden and a disabled control, a control
  // taken out of the order, and two buttons.
  function Dialog() {
    return (
      <Modal onCancel={() => {}}>
        <input type="radio" name="mode" id="ask" />
        <input type="radio" name="mode" id="system" checked />
        <input type="radio" name="mode" id="fixed" />
        <input id="user" />
        <div hidden>
          <input id="hidden" />
        </div>
        <input id="off" disabled />
        <span tabIndex={-1} id="skipped">
          x
        </span>
        <button type="button" id="cancel">Annulla</button>
        <button type="button" class="btn primary" id="done" data-autofocus>Fine</button>
      </Modal>
    );
  }

  const rows: [string, string | null, boolean[], string[]][] = [
    ["goes forward and around from the last control to the first", "done", [false, false, false], ["system", "user", "cancel"]],
    ["goes back and around from the first control to the last", "system", [true, true, true], ["done", "cancel", "user"]],
    ["counts a radio group once, at whichever of its buttons has the focus", "fixed", [false, true], ["user", "system"]],
    ["comes back into the dialog from outside it, at either end", null, [true], ["done"]],
    ["comes back into the dialog from outside it, at the start", null, [false], ["system"]],
  ];

  it.each(rows)("%s", async (_, start, presses, expected) => {
    await mount(
      <div>
        <button id="behind">behind</button>
        <Dialog />
      </div>,
    );
    if (start) (document.getElementById(start) as HTMLElement).focus();
    else (document.activeElement as HTMLElement).blur();
    const seen: string[] = [];
    for (const shift of presses) {
      await tab(shift);
      seen.push(focused());
    }
    expect(seen).toEqual(expected);
  });

  it("leaves a Tab that something in the dialog already took", async () => {
    await mount(<Dialog />);
    document.getElementById("user")!.addEventListener("keydown", (event) => event.preventDefault());
    document.getElementById("user")!.focus();
    await tab();
    expect(focused()).toBe("user");
  });

  it("selects the whole text of a field it reaches, so typing replaces it", async () => {
    await mount(
      <Modal onCancel={() => {}}>
        <input id="name" value="Nuova connessione" />
        <input id="port" value="22" />
      </Modal>,
    );
    document.getElementById("name")!.focus();
    await tab();
    const port = document.getElementById("port") as HTMLInputElement;
    expect([focused(), port.selectionStart, port.selectionEnd]).toEqual(["port", 0, 2]);
  });

  it("holds the focus on a dialog that has no control", async () => {
    await mount(<Modal onCancel={() => {}}>testo</Modal>);
    await tab();
    await tab(true);
    expect(document.activeElement).toBe(document.querySelector(".modal"));
  });
});

describe("what lies behind a dialog, and closing it", () => {
  // A view with its own controls, a settings dialog opened from one of them, and a question opened over the
  // settings from one of the settings' fields; each opened and closed on demand.
  type Open = { settings: boolean; question: boolean; notice: boolean };
  let show: (next: Partial<Open>) => Promise<void> = async () => {};
  let removeOpener: () => Promise<void> = async () => {};
  function Screen({ initial }: { initial: Open }) {
    const [open, setOpen] = useState(initial);
    const [opener, setOpener] = useState(true);
    show = (next) => act(() => setOpen((now) => ({ ...now, ...next })));
    removeOpener = () => act(() => setOpener(false));
    return (
      <div>
        {opener ? <button id="gear">Impostazioni</button> : null}
        <textarea id="terminal" />
        {open.settings ? (
          <Modal onCancel={() => {}}>
            <input id="port" />
            <button type="button" class="btn primary" id="done">Fine</button>
            {open.question ? (
              <Modal onCancel={() => {}}>
                <input id="answer" />
              </Modal>
            ) : null}
          </Modal>
        ) : null}
        {open.notice ? <NoticeDialog title="t" message="m" onClose={() => {}} /> : null}
      </div>
    );
  }
  const closed: Open = { settings: false, question: false, notice: false };
  // The page's parts made inert, each by the first id in it.
  const inert = () =>
    [...document.body.children].filter((e) => e.hasAttribute("inert")).map((e) => e.querySelector("[id]")?.id ?? e.tagName);

  it("makes everything but the top dialog inert, and gives the focus back as each one closes", async () => {
    await mount(<Screen initial={closed} />);
    document.getElementById("gear")!.focus();
    await show({ settings: true });
    expect(focused()).toBe("port");
    expect(inert()).toEqual(["gear"]);
    document.getElementById("done")!.focus();
    await show({ question: true });
    expect(focused()).toBe("answer");
    // The view and the settings under the question.
    expect(inert()).toEqual(["gear", "port"]);
    await show({ question: false });
    expect(focused()).toBe("done");
    expect(inert()).toEqual(["gear"]);
    await show({ settings: false });
    expect(focused()).toBe("gear");
    expect(inert()).toEqual([]);
  });

  it("gives the focus back to nothing when what had it has left the page", async () => {
    await mount(<Screen initial={closed} />);
    document.getElementById("gear")!.focus();
    await show({ settings: true });
    expect(focused()).toBe("port");
    await removeOpener();
    await show({ settings: false });
    expect(document.activeElement).toBe(document.body);
  });

  it("gives it back to the terminal that had it, as a dialog over a terminal closes", async () => {
    await mount(<Screen initial={closed} />);
    document.getElementById("terminal")!.focus();
    await show({ notice: true });
    expect(document.activeElement?.textContent).toBe("OK");
    await show({ notice: false });
    expect(focused()).toBe("terminal");
  });

  it.each([
    ["the question alone", { question: false }, "port"],
    ["both at once", { settings: false, question: false }, "gear"],
    ["the settings under a notice over them", { settings: false, question: false }, "notice"],
  ] as [string, Partial<Open>, string][])("closing %s leaves the focus where it belongs", async (name, next, expected) => {
    await mount(<Screen initial={closed} />);
    document.getElementById("gear")!.focus();
    // Opened in one render: the question stands over the settings.
    await show({ settings: true, question: true, notice: name.includes("notice") });
    // The question stands over the settings; the notice, opened after both, over the question.
    if (expected === "notice") expect(document.activeElement?.textContent).toBe("OK");
    else expect(focused()).toBe("answer");
    await show(next);
    if (expected === "notice") {
      expect(document.activeElement?.textContent).toBe("OK");
      expect(inert()).toEqual(["gear"]);
    } else {
      expect(focused()).toBe(expected);
    }
  });

  it("lifts only its own marks: what was inert before stays inert", async () => {
    const aside = document.createElement("aside");
    aside.setAttribute("inert", "");
    document.body.appendChild(aside);
    await mount(<Screen initial={{ ...closed, settings: true }} />);
    expect(inert()).toEqual(["ASIDE", "gear"]);
    await show({ settings: false });
    expect(aside.hasAttribute("inert")).toBe(true);
    expect(inert()).toEqual(["ASIDE"]);
  });
});
