// The host browser's own decisions, mounted in jsdom with actions that record what they were asked.
import { afterEach, describe, expect, it } from "vitest";
import { HostBrowser } from "../../src/hosts/HostBrowser";
import { emptyArchive, newConnection, type Archive, type HostActions } from "../../src/hosts/model";
import { flush, mount } from "../render";

afterEach(() => {
  document.body.innerHTML = "";
});

function recorder() {
  const calls: unknown[][] = [];
  const record =
    (name: string) =>
    (...args: unknown[]) =>
      calls.push([name, ...args]);
  const actions: HostActions = {
    open: record("open"),
    openInNewWindow: record("openInNewWindow"),
    mergeWindows: record("mergeWindows"),
    windowCount: 1,
    edit: record("edit"),
    add: record("add"),
    duplicate: record("duplicate"),
    remove: record("remove"),
    quickConnect: record("quickConnect"),
    exportHost: record("exportHost"),
    importHosts: record("importHosts"),
  };
  return { calls, actions };
}

const archive: Archive = {
  ...emptyArchive(),
  connections: [
    newConnection({ id: "W1", name: "web 1", host: "a", folder: "Lavoro" }),
    newConnection({ id: "W2", name: "web 2", host: "b", folder: "Lavoro/Roma" }),
    newConnection({ id: "D", name: "db", host: "c" }),
  ],
};

async function typeSearch(container: HTMLElement, text: string) {
  const field = container.querySelector<HTMLInputElement>("#host-search")!;
  field.value = text;
  field.dispatchEvent(new Event("input", { bubbles: true }));
  await flush();
}

async function submit(container: HTMLElement) {
  container.querySelector("form.searchbar")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
  await flush();
}

describe("host browser", () => {
  it("opens the one match on Enter even when the text parses as a target, and quick-connects with two", async () => {
    const { calls, actions } = recorder();
    const view = await mount(<HostBrowser archive={archive} update={() => {}} actions={actions} quickConnect={0} />);
    await typeSearch(view.container, "db");
    await submit(view.container);
    expect(calls).toEqual([["open", "D", "terminal"]]);
    await typeSearch(view.container, "web");
    await submit(view.container);
    expect(calls[1]).toEqual(["quickConnect", { host: "web" }]);
    expect(view.container.querySelector<HTMLInputElement>("#host-search")!.value).toBe("");
  });

  it.each([
    ["", true],
    ["ssh", true],
    ["ssh root@x", false],
  ])("Connetti with %j disabled: %j", async (text, disabled) => {
    const { actions } = recorder();
    const view = await mount(<HostBrowser archive={archive} update={() => {}} actions={actions} quickConnect={0} />);
    await typeSearch(view.container, text);
    expect(view.container.querySelector<HTMLButtonElement>("#quick-connect")!.disabled).toBe(disabled);
  });

  it("counts every host in the toolbar and the hosts of sub-folders on a folder card", async () => {
    const { actions } = recorder();
    const view = await mount(<HostBrowser archive={archive} update={() => {}} actions={actions} quickConnect={0} />);
    expect(view.container.querySelector("#host-count")!.textContent).toBe("3 hosts");
    const card = view.container.querySelector('.folder-card[data-drop-folder="Lavoro"]')!;
    expect(card.querySelector(".card-detail")!.textContent).toBe("2 hosts");
    expect([...view.container.querySelectorAll(".host-card")].map((c) => c.getAttribute("data-host-id"))).toEqual(["D"]);
  });

  it("shows a card's whole name, address or tags as the tooltip of a line that is cut, and nothing on one shown whole", async () => {
    const { actions } = recorder();
    const long = newConnection({ id: "L", name: "Prova portachiavi", host: "portachiavi.esempio.com", username: "anna", tags: ["lavoro", "casa"] });
    const view = await mount(<HostBrowser archive={{ ...emptyArchive(), connections: [long] }} update={() => {}} actions={actions} quickConnect={0} />);
    const lines = [...view.container.querySelectorAll<HTMLElement>('.host-card[data-host-id="L"] .card-text > div')];
    expect(lines).toHaveLength(3);
    expect(lines[0].textContent).toBe("Prova portachiavi");
    expect(lines[1].textContent).toContain("portachiavi.esempio.com");
    expect(lines[2].textContent).toBe("lavoro, casa");
    // jsdom lays nothing out: a line is cut when its text is wider than its box.
    const point = (line: HTMLElement, textWidth: number) => {
      Object.defineProperty(line, "scrollWidth", { configurable: true, value: textWidth });
      Object.defineProperty(line, "clientWidth", { configurable: true, value: 120 });
      line.dispatchEvent(new MouseEvent("mouseenter"));
    };
    for (const line of lines) {
      point(line, 200);
      expect(line.title).toBe(line.textContent);
      // The window grew: the same line now shows whole.
      point(line, 120);
      expect(line.hasAttribute("title")).toBe(false);
    }
  });

  it("renames a folder from its card's menu into a whole path, with everything under it", async () => {
    const { actions } = recorder();
    let current = archive;
    const update = (change: (a: Archive) => Archive) => {
      current = change(current);
    };
    const view = await mount(<HostBrowser archive={current} update={update} actions={actions} quickConnect={0} />);
    view.container
      .querySelector('.folder-card[data-drop-folder="Lavoro"]')!
      .dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 5, clientY: 5 }));
    await flush();
    const rename = [...document.querySelectorAll<HTMLButtonElement>(".menu-item")].find((b) => b.textContent === "Rename…")!;
    rename.click();
    await flush();
    const field = document.querySelector<HTMLInputElement>(".modal input")!;
    expect(field.value).toBe("Lavoro");
    field.value = "Clienti/Milano";
    field.dispatchEvent(new Event("input", { bubbles: true }));
    await flush();
    document.querySelector(".modal form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    await flush();
    await view.rerender(<HostBrowser archive={current} update={update} actions={actions} quickConnect={0} />);
    expect(current.connections.map((c) => c.folder)).toEqual(["Clienti/Milano", "Clienti/Milano/Roma", ""]);
  });
});
