// The forwarding view against a stand-in of the program's message handler (the program itself runs only in
// the end-to-end tests): what start, stop, delete and save send, the states shown, and the questions.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { deliverEvent, FakeBridge } from "../fakeBridge";
import { flush, mount } from "../render";
import { standIn } from "../standIn";

import { ForwardingView, type HostsChange } from "../../src/forward/ForwardingView";
import type { ForwardRule } from "../../src/forward/model";
import { compareNames } from "../../src/hosts/model";
import { defaultTermSettings } from "../../src/lib/settings";
import type { Connection } from "../../src/lib/types";

let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  standIn.bridge = bridge;
  for (const [cmd, answer] of Object.entries({ settings_get: defaultTermSettings, system_user: "root", session_users: {} })) {
    bridge.autoAnswers.set(cmd, answer);
  }
});

afterEach(() => {
  document.body.innerHTML = "";
});

const compare = compareNames;
const rule = (id: string, fields: Partial<ForwardRule> = {}): ForwardRule => ({
  id,
  name: "",
  kind: "local",
  localPort: 8080,
  remoteHost: "localhost",
  remotePort: 80,
  ...fields,
});
const web: Connection = { id: "H1", name: "web", host: "web.example", port: 22, username: "anna", auth: "password", forwards: [rule("R1"), rule("R2", { kind: "dynamic", localPort: 1080 })] };
const db: Connection = { id: "H2", name: "db", host: "db.example", port: 22, username: "", auth: "password", requireBiometrics: true, forwards: [rule("R3")] };
const question = (promptId: string) => ({ promptId, prompt: { title: "Password", instruction: "", fields: [{ text: "Password", echo: false }] } });

// Keeps the hosts as the store would, applying every change the view makes.
async function showView(initial: Connection[], list: unknown[] = []) {
  let hosts = initial;
  const view = await mount(<div />);
  const render = () => view.rerender(<ForwardingView hosts={hosts} update={update} compare={compare} />);
  const update = (change: HostsChange) => {
    hosts = change(hosts);
    void render();
  };
  await render();
  await flush();
  bridge.take("forward_list").answer(list);
  await flush();
  return { view, hosts: () => hosts };
}

const row = (id: string) => document.querySelector<HTMLElement>(`[data-rule-id="${id}"]`)!;
const click = (element: Element | null) => element!.dispatchEvent(new MouseEvent("click", { bubbles: true }));

describe("the rules", () => {
  it("groups rules by host name, shows the listed states, and stops a running rule", async () => {
    const { view } = await showView([web, db], [{ id: "R1", state: { kind: "active" }, prompt: null }]);
    expect([...document.querySelectorAll(".group-title")].map((e) => e.textContent)).toEqual([
      "db · db.example",
      "web · anna@web.example",
    ]);
    expect(row("R2").querySelector(".card-detail")!.textContent).toBe("Dynamic (SOCKS5) · SOCKS5 127.0.0.1:1080");
    expect(row("R1").getAttribute("data-state")).toBe("active");
    click(row("R1").querySelector("[data-action=stop]"));
    await flush();
    expect(bridge.take("forward_stop").message.args).toEqual({ ruleId: "R1" });
    deliverEvent("forward-state", { id: "R1", state: { kind: "stopped" } });
    await flush();
    expect(row("R1").querySelector("[data-action=start]")).not.toBeNull();
    await view.unmount();
  });

  it("starts a rule with the host's record, and not a protected host's when the confirmation is refused", async () => {
    const { view } = await showView([web, db]);
    click(row("R1").querySelector("[data-action=start]"));
    await flush();
    expect(bridge.take("forward_start").message.args).toEqual({ connection: web, ruleId: "R1" });

    click(row("R3").querySelector("[data-action=start]"));
    await flush();
    const verify = bridge.take("verify_user");
    expect(verify.message.args).toEqual({ reason: "Start port forwarding on db" });
    verify.answer({ key: "Autenticazione annullata.", arg: null, arg2: null });
    await flush();
    expect(bridge.commands("forward_start")).toHaveLength(0);
    expect(row("R3").querySelector(".card-detail.error")!.textContent).toBe("Authentication cancelled.");
    await view.unmount();
  });

  it("stops a rule before deleting it, and drops the key with the last rule", async () => {
    const { view, hosts } = await showView([db]);
    click(row("R3").querySelector("[data-action=delete]"));
    await flush();
    expect(bridge.take("forward_stop").message.args).toEqual({ ruleId: "R3" });
    expect("forwards" in hosts()[0]).toBe(false);
    expect(document.querySelector("#no-rules")!.textContent).toContain("Create a rule to open a local port through a host.");
    await view.unmount();
  });

  it("saves an edited rule into another host after stopping it, keeping the last valid port", async () => {
    const { view, hosts } = await showView([web, db]);
    click(row("R1").querySelector("[data-action=edit]"));
    await flush();
    const field = (id: string) => document.querySelector<HTMLInputElement | HTMLSelectElement>(id)!;
    const type = async (id: string, text: string, event = "input") => {
      field(id).value = text;
      field(id).dispatchEvent(new Event(event, { bubbles: true }));
      await flush();
    };
    await type("#rule-host", "H2", "change");
    await type("#rule-local-port", "9a0");
    expect(field("#rule-local-port").value).toBe("90");
    // An emptied port holds "Salva" back while it shows no port; left, it shows the port kept, which is saved.
    await type("#rule-remote-port", "");
    expect((field("#rule-save") as unknown as HTMLButtonElement).disabled).toBe(true);
    field("#rule-remote-port").focus();
    field("#rule-remote-port").blur();
    await flush();
    expect(field("#rule-remote-port").value).toBe("80");
    expect((field("#rule-save") as unknown as HTMLButtonElement).disabled).toBe(false);
    await type("#rule-remote-host", "  ");
    expect((field("#rule-save") as unknown as HTMLButtonElement).disabled).toBe(true);
    await type("#rule-remote-host", " db.internal ");
    document.querySelector<HTMLFormElement>("#rule-editor")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    await flush();
    expect(bridge.take("forward_stop").message.args).toEqual({ ruleId: "R1" });
    const [after1, after2] = hosts();
    expect((after1.forwards as ForwardRule[]).map((r) => r.id)).toEqual(["R2"]);
    expect(after2.forwards).toEqual([rule("R3"), rule("R1", { localPort: 90, remoteHost: "db.internal" })]);
    expect(document.querySelector(".modal")).toBeNull();
    await view.unmount();
  });
});

describe("questions", () => {
  it("asks one rule's question at a time, from the list and from events", async () => {
    const { view } = await showView([web, db], [{ id: "R1", state: { kind: "starting" }, prompt: question("p1") }]);
    deliverEvent("forward-prompt", { id: "R3", prompt: question("p2") });
    await flush();
    expect(document.querySelectorAll(".modal")).toHaveLength(1);
    const input = document.querySelector<HTMLInputElement>(".modal input")!;
    input.value = "secret";
    input.dispatchEvent(new Event("input", { bubbles: true }));
    await flush();
    document.querySelector<HTMLFormElement>(".modal form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    await flush();
    expect(bridge.take("forward_answer").message.args).toEqual({ promptId: "p1", answers: ["secret"] });
    // The second question comes up while the first one's close is still on its way.
    click(document.querySelector(".modal .btn:not(.primary)"));
    await flush();
    expect(bridge.take("forward_answer").message.args).toEqual({ promptId: "p2", answers: null });
    expect(document.querySelector(".modal")).toBeNull();
    await view.unmount();
  });
});
