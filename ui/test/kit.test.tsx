// The kit's behaviour as a user meets it: Escape, backdrop presses, focus, typing, menus.
import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "preact/test-utils";
import { useState } from "preact/hooks";
import { render } from "preact";
import { flush, mount } from "./render";
import { ConfirmDialog, InputDialog, Modal, NoticeDialog } from "../src/kit/Modal";
import { ContextMenu, clampMenu, type MenuItem } from "../src/kit/ContextMenu";
import { PromptDialog } from "../src/kit/PromptDialog";
import { FolderIcon, Icon, MaskIcon, ServerIcon, icons } from "../src/kit/icons";
import { lazyView } from "../src/kit/lazy";
import type { PromptRequest } from "../src/lib/types";

afterEach(() => {
  document.body.innerHTML = "";
});

async function press(target: EventTarget, type: string, init: MouseEventInit & KeyboardEventInit = {}) {
  await act(() => {
    const event =
      type.startsWith("key") ? new KeyboardEvent(type, { bubbles: true, ...init }) : new MouseEvent(type, { bubbles: true, ...init });
    target.dispatchEvent(event);
  });
}

async function type(input: HTMLInputElement, text: string) {
  await act(() => {
    input.value = text;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector(selector) as T;
const $$ = (selector: string) => [...document.querySelectorAll(selector)] as HTMLElement[];

describe("Modal", () => {
  it("sits in the page body as a dialog of the given width", async () => {
    await mount(
      <main>
        <Modal onCancel={() => {}} width={380}>
          <p>inside</p>
        </Modal>
      </main>,
    );
    const box = $(".modal-backdrop > .modal");
    expect(box.parentElement!.parentElement).toBe(document.body);
    expect(box.getAttribute("role")).toBe("dialog");
    expect(box.getAttribute("aria-modal")).toBe("true");
    expect(box.style.width).toBe("380px");
    expect(box.textContent).toBe("inside");
  });

  it("cancels on Escape only the topmost of the open dialogs and menus, the one opened last", async () => {
    const cancelled: string[] = [];
    // Each layer stays open until its own cancel is called, as the views' dialogs do.
    type Layers = { editor: boolean; question: boolean; menu: boolean; inner: boolean };
    let show: (next: Partial<Layers>) => void = () => {};
    function Screen() {
      const [open, setOpen] = useState<Layers>({ editor: true, question: false, menu: false, inner: false });
      show = (next) => setOpen((now) => ({ ...now, ...next }));
      const close = (name: keyof Layers) => () => {
        cancelled.push(name);
        show({ [name]: false });
      };
      return (
        <div>
          {open.editor ? (
            <Modal onCancel={close("editor")}>
              editor
              {open.inner ? <Modal onCancel={close("inner")}>inner</Modal> : null}
            </Modal>
          ) : null}
          {open.question ? <Modal onCancel={close("question")}>question</Modal> : null}
          {open.menu ? <ContextMenu menu={{ x: 5, y: 5, items: [{ label: "Uno" }] }} onClose={close("menu")} /> : null}
        </div>
      );
    }
    await mount(<Screen />);
    const escape = () => press(window, "keydown", { key: "Escape" });
    // A question over the editor, then a menu over both: each Escape takes the top one only.
    await act(() => show({ question: true }));
    await act(() => show({ menu: true }));
    await escape();
    expect(cancelled).toEqual(["menu"]);
    await escape();
    expect(cancelled).toEqual(["menu", "question"]);
    await escape();
    expect(cancelled).toEqual(["menu", "question", "editor"]);
    await escape();
    expect(cancelled).toHaveLength(3);
    // A dialog opened inside another one, in the same render, stands over it.
    await act(() => show({ editor: true, inner: true }));
    await escape();
    expect(cancelled.slice(3)).toEqual(["inner"]);
    expect($$(".modal").map((m) => m.textContent)).toEqual(["editor"]);
  });

  it("keeps Escape from the dialogs below when the top one may not be cancelled", async () => {
    const below = vi.fn();
    await mount(
      <div>
        <Modal onCancel={below}>a</Modal>
        <Modal onCancel={() => {}}>b</Modal>
      </div>,
    );
    await press(window, "keydown", { key: "Escape" });
    expect(below).not.toHaveBeenCalled();
  });

  it("takes an Escape pressed as soon as it is in the page, before its first paint", () => {
    const cancel = vi.fn();
    const container = document.createElement("div");
    document.body.appendChild(container);
    // Outside act: what waits for the next frame has not run yet, as when a key comes the moment the dialog shows.
    render(<Modal onCancel={cancel}>a</Modal>, container);
    expect(document.querySelector(".modal")).not.toBeNull();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    expect(cancel).toHaveBeenCalledTimes(1);
    render(null, container);
  });

  it("cancels on a press that starts on the backdrop, not on one that starts in the box", async () => {
    const cancel = vi.fn();
    await mount(
      <Modal onCancel={cancel}>
        <button id="inner">x</button>
      </Modal>,
    );
    await press($("#inner"), "mousedown");
    await press($(".modal"), "mousedown");
    await press($(".modal-backdrop"), "mouseup");
    expect(cancel).not.toHaveBeenCalled();
    await press($(".modal-backdrop"), "mousedown");
    expect(cancel).toHaveBeenCalledTimes(1);
  });

  it("stops listening once it is gone", async () => {
    const cancel = vi.fn();
    const view = await mount(<Modal onCancel={cancel}>x</Modal>);
    await view.unmount();
    await press(window, "keydown", { key: "Escape" });
    expect(cancel).not.toHaveBeenCalled();
  });
});

describe("stock dialogs", () => {
  it("InputDialog starts with its text selected and hands back what was typed, untrimmed", async () => {
    const confirm = vi.fn();
    await mount(<InputDialog title="Rinomina" initial="web" confirm="Salva" onConfirm={confirm} onCancel={() => {}} />);
    const input = $<HTMLInputElement>("input.field");
    expect(document.activeElement).toBe(input);
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 3]);
    expect(input.placeholder).toBe("Name");
    await type(input, "  db  ");
    await act(() => $<HTMLFormElement>("form").requestSubmit());
    expect(confirm).toHaveBeenCalledWith("  db  ");
    await type(input, "");
    await act(() => $<HTMLButtonElement>("button[type=submit]").click());
    expect(confirm).toHaveBeenLastCalledWith("");
  });

  it("InputDialog shows its message only when there is one, and cancels", async () => {
    const cancel = vi.fn();
    await mount(<InputDialog title="T" placeholder="es. root" confirm="OK" onConfirm={() => {}} onCancel={cancel} />);
    expect($$(".modal p")).toHaveLength(0);
    expect($<HTMLInputElement>("input").placeholder).toBe("es. root");
    await act(() => $$(".modal-actions .btn")[0].click());
    expect(cancel).toHaveBeenCalledTimes(1);
  });

  it("ConfirmDialog puts the focus on the cancel button", async () => {
    const confirm = vi.fn();
    const cancel = vi.fn();
    await mount(<ConfirmDialog title="Eliminare?" message="Per sempre." confirm="Elimina" onConfirm={confirm} onCancel={cancel} />);
    const [cancelButton, confirmButton] = $$(".modal-actions button");
    expect(document.activeElement).toBe(cancelButton);
    expect(cancelButton.textContent).toBe("Cancel");
    expect(confirmButton.className).toBe("btn danger");
    expect($(".modal p.muted").textContent).toBe("Per sempre.");
    await act(() => confirmButton.click());
    expect(confirm).toHaveBeenCalledTimes(1);
    await press(window, "keydown", { key: "Escape" });
    expect(cancel).toHaveBeenCalledTimes(1);
  });

  it("NoticeDialog closes from its focused OK, Escape and the backdrop", async () => {
    const close = vi.fn();
    await mount(<NoticeDialog title="Fatto" message="Tutto bene." onClose={close} />);
    const ok = $<HTMLButtonElement>(".modal-actions button");
    expect(document.activeElement).toBe(ok);
    expect(ok.className).toBe("btn primary");
    await act(() => ok.click());
    await press(window, "keydown", { key: "Escape" });
    await press($(".modal-backdrop"), "mousedown");
    expect(close).toHaveBeenCalledTimes(3);
  });
});

describe("PromptDialog", () => {
  const request: PromptRequest = {
    promptId: "p1",
    prompt: {
      title: "Autenticazione",
      instruction: "Codice dal telefono",
      fields: [
        { text: "Password", echo: false },
        { text: "Codice OTP:", echo: true },
      ],
    },
  };

  it("translates what is a key, hides what must not echo, and answers in field order", async () => {
    const done = vi.fn();
    await mount(<PromptDialog prompt={request} onDone={done} />);
    expect($(".modal").style.width).toBe("380px");
    expect($("h2").textContent).toBe("Authentication");
    expect($("p.muted").textContent).toBe("Codice dal telefono");
    const labels = $$("label.prompt-field");
    expect(labels.map((label) => label.firstChild!.textContent)).toEqual(["Password", "Codice OTP:"]);
    const [secret, code] = $$("input.field") as HTMLInputElement[];
    expect(secret.type).toBe("password");
    expect(code.type).toBe("text");
    expect(secret.getAttribute("autocomplete")).toBe("off");
    expect(document.activeElement).toBe(secret);
    await type(code, " 123456 ");
    expect(secret.value).toBe("");
    await act(() => $<HTMLFormElement>("form").requestSubmit());
    expect(done).toHaveBeenCalledWith(["", " 123456 "]);
  });

  it("answers null on cancel, Escape and a backdrop press", async () => {
    const done = vi.fn();
    await mount(<PromptDialog prompt={request} onDone={done} />);
    await act(() => $$(".modal-actions button")[0].click());
    await press(window, "keydown", { key: "Escape" });
    await press($(".modal-backdrop"), "mousedown");
    expect(done.mock.calls).toEqual([[null], [null], [null]]);
  });

  it("answers an empty list for a request without fields, and shows no empty instruction", async () => {
    const done = vi.fn();
    await mount(
      <PromptDialog prompt={{ promptId: "p2", prompt: { title: "Server", instruction: "", fields: [] } }} onDone={done} />,
    );
    expect($$("p")).toHaveLength(0);
    expect($$(".modal-actions button").map((b) => b.textContent)).toEqual(["Cancel", "Send"]);
    await act(() => $<HTMLButtonElement>("button[type=submit]").click());
    expect(done).toHaveBeenCalledWith([]);
  });
});

describe("ContextMenu", () => {
  // jsdom does no layout: give every menu a size and every item a place.
  function fakeLayout() {
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      if (this.classList.contains("menu")) return new DOMRect(0, 0, 200, 100);
      if (this.classList.contains("menu-item")) return new DOMRect(300, 40, 200, 28);
      return new DOMRect(0, 0, 0, 0);
    });
  }

  it.each([
    ["inside the window", 100, 120, 200, 100, 100, 120],
    ["near the right and bottom edges", 1000, 750, 200, 100, 820, 664],
    ["at the top left corner", 0, 0, 200, 100, 4, 4],
    ["larger than the window", 50, 50, 2000, 900, 4, 4],
  ])("stays 4 pixels inside the window: %s", (_, x, y, w, h, left, top) => {
    expect(clampMenu(x, y, w, h, 1024, 768)).toEqual({ left, top });
  });

  it("moves itself inside the window before it is painted", async () => {
    fakeLayout();
    await mount(<ContextMenu menu={{ x: 1000, y: 750, items: [{ label: "Uno" }] }} onClose={() => {}} />);
    const menu = $(".menu");
    expect(menu.parentElement).toBe(document.body);
    expect([menu.style.left, menu.style.top]).toEqual(["820px", "664px"]);
  });

  it("closes first and then runs the chosen action; a disabled item does nothing", async () => {
    const order: string[] = [];
    const items: MenuItem[] = [
      { label: "Apri", action: () => order.push("action") },
      "separator",
      { label: "Riunisci le finestre", disabled: true, action: () => order.push("disabled") },
      { label: "Elimina", danger: true },
    ];
    await mount(<ContextMenu menu={{ x: 10, y: 10, items }} onClose={() => order.push("close")} />);
    const buttons = $$(".menu-item") as HTMLButtonElement[];
    expect($$(".menu-sep")).toHaveLength(1);
    expect(buttons[1].disabled).toBe(true);
    expect(buttons[2].className).toBe("menu-item danger");
    await act(() => buttons[1].click());
    expect(order).toEqual([]);
    await act(() => buttons[0].click());
    expect(order).toEqual(["close", "action"]);
    await act(() => buttons[2].click());
    expect(order).toEqual(["close", "action", "close"]);
  });

  it("closes on a press outside, losing the focus, a resize and Escape, but not on a press inside", async () => {
    const close = vi.fn();
    await mount(<ContextMenu menu={{ x: 10, y: 10, items: [{ label: "Uno" }] }} onClose={close} />);
    await press($(".menu-item"), "mousedown");
    expect(close).not.toHaveBeenCalled();
    await press(document.body, "mousedown");
    await act(() => {
      window.dispatchEvent(new Event("blur"));
    });
    await act(() => {
      window.dispatchEvent(new Event("resize"));
    });
    await press(window, "keydown", { key: "Escape" });
    expect(close).toHaveBeenCalledTimes(4);
  });

  it("opens one submenu beside its item and closes it over a plain item", async () => {
    fakeLayout();
    const run = vi.fn();
    const close = vi.fn();
    const items: MenuItem[] = [
      { label: "Nuovo terminale" },
      { label: "Esegui snippet", submenu: [{ label: "uptime", action: run }] },
    ];
    await mount(<ContextMenu menu={{ x: 10, y: 10, items }} onClose={close} />);
    const [plain, parent] = $$(".menu-item");
    expect(parent.querySelector("svg")).not.toBeNull();
    await act(() => parent.click());
    expect(close).not.toHaveBeenCalled();
    await press(parent, "mouseover");
    await press(parent, "mouseenter", { bubbles: false });
    const submenus = $$(".menu .menu");
    expect(submenus).toHaveLength(1);
    // Item at (300, 40), 200 wide: the submenu starts at 498, 35.
    expect([submenus[0].style.left, submenus[0].style.top]).toEqual(["498px", "35px"]);
    await press(plain, "mouseenter", { bubbles: false });
    expect($$(".menu .menu")).toHaveLength(0);
    await press(parent, "mouseenter", { bubbles: false });
    await press($(".menu .menu .menu-item"), "mousedown");
    expect(close).not.toHaveBeenCalled();
    await act(() => ($(".menu .menu .menu-item") as HTMLButtonElement).click());
    expect(close).toHaveBeenCalledTimes(1);
    expect(run).toHaveBeenCalledTimes(1);
  });
});

describe("icons", () => {
  it("draws every icon as a hidden 24-unit line drawing of the asked size", async () => {
    const names = Object.keys(icons);
    expect(names).toHaveLength(24);
    await mount(
      <div>
        {Object.entries(icons).map(([name, Drawn]) => (
          <span key={name} data-name={name}>
            <Drawn size={20} />
          </span>
        ))}
        <span data-name="default">
          <Icon>
            <line x1="1" y1="1" x2="2" y2="2" />
          </Icon>
        </span>
      </div>,
    );
    for (const svg of $$("svg")) {
      const name = svg.parentElement!.dataset.name;
      expect(svg.getAttribute("viewBox"), name).toBe("0 0 24 24");
      expect(svg.getAttribute("fill")).toBe("none");
      expect(svg.getAttribute("stroke")).toBe("currentColor");
      expect(svg.getAttribute("stroke-width")).toBe("2");
      expect(svg.getAttribute("stroke-linecap")).toBe("round");
      expect(svg.getAttribute("stroke-linejoin")).toBe("round");
      expect(svg.getAttribute("aria-hidden")).toBe("true");
      expect(svg.getAttribute("width")).toBe(name === "default" ? "16" : "20");
      expect(svg.childElementCount, name).toBeGreaterThan(0);
    }
  });
});

describe("lazyView", () => {
  // A module promise the test settles by hand.
  function deferredImport() {
    let settle!: { resolve(view: (props: { text: string }) => preact.JSX.Element): void; reject(error: unknown): void };
    const importer = vi.fn(
      () =>
        new Promise<(props: { text: string }) => preact.JSX.Element>((resolve, reject) => {
          settle = { resolve, reject };
        }),
    );
    return { importer, settle: () => settle };
  }
  const Shown = ({ text }: { text: string }) => <p class="shown">{text}</p>;

  it("shows nothing until the file arrives, then the view with the props of the latest render", async () => {
    const { importer, settle } = deferredImport();
    const View = lazyView(importer);
    const mounted = await mount(<View text="first" />);
    expect(mounted.container.innerHTML).toBe("");
    await mounted.rerender(<View text="second" />);
    settle().resolve(Shown);
    await flush();
    expect($(".shown").textContent).toBe("second");
    // Fetched once, also for a second view of the same kind, which then shows at once.
    const other = await mount(<View text="other" />);
    expect(other.container.textContent).toBe("other");
    expect(importer).toHaveBeenCalledTimes(1);
  });

  it("shows an error for a failed fetch and tries again at the next showing", async () => {
    const { importer, settle } = deferredImport();
    const View = lazyView(importer);
    const failed = vi.spyOn(console, "error").mockImplementation(() => {});
    const first = await mount(<View text="x" />);
    settle().reject(new Error("missing"));
    await flush();
    // An error in the view's place, not an empty view.
    expect(first.container.querySelector("[role=alert]")?.textContent).toBe("This view could not be loaded.");
    expect(failed).toHaveBeenCalled();
    await first.unmount();
    const second = await mount(<View text="again" />);
    expect(importer).toHaveBeenCalledTimes(2);
    settle().resolve(Shown);
    await flush();
    expect(second.container.textContent).toBe("again");
  });
});

describe("mask icons", () => {
  it("paint each icon's own drawing as a standalone image, one style rule per icon", async () => {
    const view = await mount(
      <div>
        <MaskIcon icon={ServerIcon} size={20} />
        <MaskIcon icon={ServerIcon} size={15} />
        <MaskIcon icon={FolderIcon} />
      </div>,
    );
    const spans = [...view.container.querySelectorAll<HTMLElement>(".mask-icon")];
    const classes = spans.map((span) => [...span.classList].find((name) => name !== "mask-icon")!);
    expect(classes[0]).toBe(classes[1]);
    expect(classes[2]).not.toBe(classes[0]);
    expect([spans[0].style.width, spans[1].style.height, spans[2].style.width]).toEqual(["20px", "15px", "16px"]);
    const rules = [...document.querySelectorAll("style")].map((style) => style.textContent ?? "").join("");
    for (const [name, draw] of [[classes[0], ServerIcon], [classes[2], FolderIcon]] as const) {
      const rule = rules.split("\n").find((line) => line.startsWith(`.${name} `))!;
      const svg = decodeURIComponent(/url\("data:image\/svg\+xml,([^"]*)"\)/.exec(rule)![1]);
      // An SVG image without its namespace draws nothing.
      expect(svg.startsWith('<svg xmlns="http://www.w3.org/2000/svg" ')).toBe(true);
      const drawn = document.createElement("div");
      await mount(draw({ size: 24 })).then((m) => drawn.append(...m.container.childNodes));
      expect(svg.replace(' xmlns="http://www.w3.org/2000/svg"', "")).toBe(drawn.innerHTML);
    }
  });
});
