// The snippets screen against a stand-in bridge: groups, titles, the editor, a failed save, the run dialog.
import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "preact/test-utils";
import { deliverEvent, FakeBridge } from "./fakeBridge";
import { flush, mount } from "./render";
import { standIn } from "./standIn";

vi.hoisted(() => {
  // The Italian texts are the catalogue's keys: the checks read them as written.
  Object.defineProperty(navigator, "languages", { value: ["it-IT"], configurable: true });
});

import { SnippetsView } from "../src/snippets/SnippetsView";
import { groupSnippets, newSnippet, numberedNames, scriptIsBlank } from "../src/snippets/model";
import type { Snippet } from "../src/lib/types";

let bridge: FakeBridge;

afterEach(() => {
  document.body.innerHTML = "";
});

const snip = (id: string, label: string, pkg: string, script = "echo"): Snippet => ({
  version: 1,
  id,
  label,
  package: pkg,
  script,
});

const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector(selector) as T;
const $$ = (selector: string) => [...document.querySelectorAll(selector)] as HTMLElement[];

async function click(selector: string | Element) {
  const target = typeof selector === "string" ? $(selector) : selector;
  await act(() => {
    (target as HTMLElement).click();
  });
}

async function type(selector: string, text: string) {
  const input = $<HTMLInputElement>(selector);
  await act(() => {
    input.value = text;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function showView(list: Snippet[]) {
  bridge = new FakeBridge();
  standIn.bridge = bridge;
  const view = await mount(<SnippetsView />);
  await flush();
  bridge.take("snippets_list").answer(list);
  await flush();
  return view;
}

describe("snippet model", () => {
  it("groups by package in name order, the group without a package last", () => {
    const list = [snip("1", "a", "Manutenzione"), snip("2", "b", ""), snip("3", "c", "backup"), snip("4", "d", "Manutenzione")];
    expect(groupSnippets(list).map((g) => [g.name, g.snippets.map((s) => s.id)])).toEqual([
      ["backup", ["3"]],
      ["Manutenzione", ["1", "4"]],
      ["", ["2"]],
    ]);
  });

  it.each([
    [["db", "db", "web"], ["db", "db (2)", "web"]],
    [["web", "db", "web", "web"], ["web", "db", "web (2)", "web (3)"]],
    [[], []],
  ])("numbers repeated names %j", (names, expected) => {
    expect(numberedNames(names)).toEqual(expected);
  });

  it.each([
    ["", true],
    [" \n\r\n\t", true],
    [" ls", false],
  ])("script %j is blank: %s", (script, blank) => {
    expect(scriptIsBlank(script)).toBe(blank);
  });

  it("a new snippet has version 1, an upper-case id and empty texts", () => {
    expect(newSnippet(() => "0f8fad5b-d9cb-469f-a165-70867728950e")).toEqual({
      version: 1,
      id: "0F8FAD5B-D9CB-469F-A165-70867728950E",
      label: "",
      package: "",
      script: "",
    });
  });
});

describe("SnippetsView", () => {
  it("shows the empty panel and the count for zero", async () => {
    await showView([]);
    expect($(".empty-panel h3").textContent).toBe("Nessuno snippet");
    expect($("#snippet-count").textContent).toBe("0 snippet");
  });

  it("shows titles from the label, else the script's first line, else Senza nome, and follows the event", async () => {
    await showView([snip("1", "", "", "uptime\r\nfree -h"), snip("2", "", "", "\nls"), snip("3", "Deploy", "Web")]);
    expect($$(".snippet-row .card-title").map((e) => e.textContent)).toEqual(["Deploy", "uptime", "Senza nome"]);
    expect($$(".group-title").map((e) => e.textContent)).toEqual(["Web"]);
    await act(() => deliverEvent("snippets-changed", [snip("9", "solo", "")]));
    expect($$(".snippet-row .card-title").map((e) => e.textContent)).toEqual(["solo"]);
  });

  it("saves the whole record with its other keys and leaves the list to the event", async () => {
    const record = { ...snip("A", "old", "P", "ls"), colour: { r: 1 } };
    await showView([record]);
    await click(".snippet-edit");
    expect($(".modal h2").textContent).toBe("Modifica snippet");
    expect(document.activeElement).toBe($("#snippet-label"));
    await type("#snippet-label", "new ");
    await click("#snippet-save");
    expect($("#snippet-editor")).toBeNull();
    expect(bridge.take("snippets_save").message.args).toEqual({ snippet: { ...record, label: "new " } });
  });

  it("keeps Salva disabled while the script is blank", async () => {
    await showView([]);
    await click("#snippet-new");
    expect($(".modal h2").textContent).toBe("Nuovo snippet");
    await type("#snippet-script", "  \n ");
    expect($<HTMLButtonElement>("#snippet-save").disabled).toBe(true);
    await type("#snippet-script", "ls\n");
    expect($<HTMLButtonElement>("#snippet-save").disabled).toBe(false);
  });

  it("reopens the editor with the edited text when the save fails", async () => {
    await showView([]);
    await click("#snippet-new");
    await type("#snippet-label", "deploy");
    await type("#snippet-script", "make deploy");
    await click("#snippet-save");
    bridge.take("snippets_save").reject({ key: "Nessuna cartella degli host.", arg: null, arg2: null });
    await flush();
    expect($("#snippet-error").textContent).toBe("Nessuna cartella degli host.");
    expect($<HTMLInputElement>("#snippet-label").value).toBe("deploy");
    expect($<HTMLTextAreaElement>("#snippet-script").value).toBe("make deploy");
    expect($("#snippet-editor .form-note.error").textContent).toBe("Nessuna cartella degli host.");
    // The next attempt clears the error line when it starts.
    await click("#snippet-save");
    expect($("#snippet-error")).toBeNull();
    expect(bridge.take("snippets_save").message.args).toMatchObject({ snippet: { label: "deploy", script: "make deploy" } });
  });

  it("deletes after the confirmation and shows a rejection", async () => {
    await showView([snip("A", "x", "")]);
    await click(".snippet-delete");
    expect($(".modal h2").textContent).toBe("Eliminare “x”?");
    expect(document.activeElement?.textContent).toBe("Annulla");
    await click(".modal .btn.danger");
    bridge.take("snippets_delete").reject({ key: "Nessuna cartella degli host.", arg: null, arg2: null });
    await flush();
    expect($("#snippet-error").textContent).toBe("Nessuna cartella degli host.");
  });

  it("runs a snippet in the chosen terminals, numbering repeated names", async () => {
    await showView([snip("A", "x", "", "uptime")]);
    await click(".snippet-run");
    expect($<HTMLButtonElement>("#run-go").disabled).toBe(true);
    bridge.take("terminal_list").answer([
      { id: "T1", name: "db", subtitle: "u@db1" },
      { id: "T2", name: "db", subtitle: "u@db2" },
      { id: "T3", name: "web", subtitle: "web" },
    ]);
    await flush();
    expect($$("#run-terminals .check > span:first-of-type").map((e) => e.textContent)).toEqual(["db", "db (2)", "web"]);
    const boxes = $$("#run-terminals input") as HTMLInputElement[];
    await click(boxes[2]);
    await click(boxes[0]);
    await click("#run-go");
    expect(bridge.take("terminal_run_script").message.args).toEqual({ ids: ["T1", "T3"], script: "uptime" });
    expect($(".modal")).toBeNull();
  });

  it.each([
    [[{ id: "T1", name: "web", subtitle: "web" }], true, false],
    [[], false, true],
    [null, false, true],
  ])("with terminals %j the run dialog starts chosen %s, empty text %s", async (answer, chosen, none) => {
    await showView([snip("A", "x", "")]);
    await click(".snippet-run");
    bridge.take("terminal_list").answer(answer);
    await flush();
    expect($<HTMLButtonElement>("#run-go").disabled).toBe(!chosen);
    expect($("#run-none") !== null).toBe(none);
  });
});
