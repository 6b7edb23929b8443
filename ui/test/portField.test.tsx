// Every port field of the page (the connection editor's port and proxy port, the forward rules' ports, the
// settings' default port): only a whole number from 1 to 65535 is written, and while the digits shown are none
// the field says so and gives the range, so what is on screen is never mistaken for what is kept.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "preact/test-utils";
import type { FakeBridge } from "./fakeBridge";
import { flush, mount } from "./render";
import { freshBridge } from "./standIn";
import { editorAnswers, field, openEditor, type } from "./connectionEditor";

import { ForwardingView, type HostsChange } from "../src/forward/ForwardingView";
import { compareNames } from "../src/hosts/model";
import { readPort } from "../src/lib/port";
import { defaultTermSettings } from "../src/lib/settings";
import type { Connection, TermSettings } from "../src/lib/types";
import { SettingsDialog } from "../src/settings/SettingsDialog";

const RANGE = "Enter a port from 1 to 65535.";

describe("reading a port field", () => {
  it.each([
    ["22a", undefined, "22", 22],
    ["2a2", 5, "22", 22],
    ["", undefined, "", null],
    ["0", undefined, "0", null],
    ["00022", undefined, "00022", 22],
    ["65535", undefined, "65535", 65535],
    ["65536", undefined, "65536", null],
    ["70000", undefined, "70000", null],
    ["99999", 5, "99999", null],
    ["123456", 5, "12345", 12345],
    ["123456", undefined, "123456", null],
    ["9".repeat(400), undefined, "9".repeat(400), null],
    [" 2 2 ", undefined, "22", 22],
  ])("%j (at most %j digits) shows %j and gives %j", (typed, maxDigits, digits, port) => {
    expect(readPort(typed, maxDigits)).toEqual({ digits, port });
  });
});

let bridge: FakeBridge;

beforeEach(() => {
  bridge = freshBridge({ ...editorAnswers, secret_get: "", forward_list: [] });
});

afterEach(() => {
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

// The range note of a field, or null while its digits are a port.
function rangeNote(selector: string): string | null {
  const input = field(selector);
  const invalid = input.getAttribute("aria-invalid") === "true";
  const note = document.getElementById(`${input.id}-range`);
  expect(note !== null).toBe(invalid);
  if (note) expect(input.getAttribute("aria-describedby")).toBe(note.id);
  return note?.textContent ?? null;
}

const web: Connection = {
  id: "H1",
  name: "web",
  host: "web.example",
  port: 22,
  username: "anna",
  auth: "password",
  proxy: { kind: "socks5", host: "proxy.example", port: 1080 },
  forwards: [{ id: "R1", name: "", kind: "local", localPort: 8080, remoteHost: "localhost", remotePort: 80 }],
};

// Typed digit by digit, as keys give it.
async function typeKeys(selector: string, digits: string) {
  for (let n = 1; n <= digits.length; n++) await type(selector, digits.slice(0, n));
}

async function leave(selector: string) {
  await act(() => {
    field(selector).focus();
    field(selector).blur();
  });
  await flush();
}

describe.each([
  ["#editor-port", (r: Connection) => r.port, 22],
  ["#editor-proxy-port", (r: Connection) => (r.proxy as { port: number }).port, 1080],
])("the connection editor's %s", (selector, kept, initial) => {
  it("says the range while its digits are no port, and writes only a port", async () => {
    const { record } = await openEditor(web);
    expect(field(selector).value).toBe(String(initial));
    expect(rangeNote(selector)).toBeNull();

    await type(selector, "99999");
    expect(field(selector).value).toBe("99999");
    expect(rangeNote(selector)).toBe(RANGE);
    expect(kept(record())).toBe(initial);

    await type(selector, "2a22");
    expect(field(selector).value).toBe("222");
    expect(rangeNote(selector)).toBeNull();
    expect(kept(record())).toBe(222);

    await type(selector, "");
    expect(rangeNote(selector)).toBe(RANGE);
    await type(selector, "0");
    expect(rangeNote(selector)).toBe(RANGE);
    expect(kept(record())).toBe(222);
  });

  it("shows the port it keeps once it loses the focus", async () => {
    const { record } = await openEditor(web);
    // 99999 passes through 9999, the last port it keeps.
    await typeKeys(selector, "99999");
    expect(field(selector).value).toBe("99999");
    expect(kept(record())).toBe(9999);
    await leave(selector);
    expect(field(selector).value).toBe("9999");
    expect(rangeNote(selector)).toBeNull();

    // Emptied, then left: the kept port again. Digits that are a port stay as the port they make.
    await type(selector, "");
    await leave(selector);
    expect(field(selector).value).toBe("9999");
    await type(selector, "00443");
    await leave(selector);
    expect(field(selector).value).toBe("443");
    expect(kept(record())).toBe(443);
  });
});

describe("the forward rule editor", () => {
  // The editor open on the rule R1 of "web"; the hosts as the store keeps them.
  async function editRule() {
    let hosts: Connection[] = [web];
    const view = await mount(<div />);
    const render = () => view.rerender(<ForwardingView hosts={hosts} update={update} compare={compareNames} />);
    const update = (change: HostsChange) => {
      hosts = change(hosts);
      void render();
    };
    await render();
    await flush();
    await act(() => document.querySelector<HTMLButtonElement>('[data-rule-id="R1"] [data-action=edit]')!.click());
    await flush();
    return () => (hosts[0].forwards as { localPort: number; remotePort: number }[])[0];
  }
  const save = () => document.querySelector<HTMLButtonElement>("#rule-save")!;
  const submit = async () => {
    await act(() => document.querySelector<HTMLFormElement>("#rule-editor")!.requestSubmit());
    await flush();
  };

  it.each([
    ["#rule-local-port", "localPort", 8080],
    ["#rule-remote-port", "remotePort", 80],
  ] as const)("%s holds \"Salva\" back while its digits are no port", async (selector, key, initial) => {
    const saved = await editRule();
    expect(save().disabled).toBe(false);

    // 70000 passes through 7000, which the rule keeps, unseen: neither the button nor Enter saves it.
    await typeKeys(selector, "70000");
    expect(field(selector).value).toBe("70000");
    expect(rangeNote(selector)).toBe(RANGE);
    expect(save().disabled).toBe(true);
    await submit();
    expect(document.querySelector("#rule-editor")).not.toBeNull();
    expect(saved()[key]).toBe(initial);

    // Left, the field shows the port kept, and that is what is saved.
    await leave(selector);
    expect(field(selector).value).toBe("7000");
    expect(save().disabled).toBe(false);
    await type(selector, "");
    expect(save().disabled).toBe(true);
    await type(selector, "8443");
    expect(rangeNote(selector)).toBeNull();
    expect(save().disabled).toBe(false);
    await submit();
    expect(document.querySelector("#rule-editor")).toBeNull();
    expect(saved()[key]).toBe(8443);
    bridge.messages.length = 0;
  });

  it("forgets a destination port left unkept when the rule turns dynamic", async () => {
    const saved = await editRule();
    await type("#rule-remote-port", "0");
    expect(save().disabled).toBe(true);
    await act(() => {
      const kind = document.querySelector<HTMLSelectElement>("#rule-kind")!;
      kind.value = "dynamic";
      kind.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await flush();
    expect(document.querySelector("#rule-remote-port")).toBeNull();
    expect(save().disabled).toBe(false);
    await submit();
    expect(saved()).toMatchObject({ kind: "dynamic", remotePort: 80 });
    bridge.messages.length = 0;
  });
});

describe("the settings' default port", () => {
  it("keeps five digits, says the range while they are no port, saves only a port, and shows the stored one when left", async () => {
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    bridge.autoAnswers.delete("settings_get");
    await mount(<SettingsDialog onClose={() => undefined} />);
    await flush();
    bridge.take("settings_get").answer({ ...defaultTermSettings, defaultPort: 2200 });
    await flush();
    const saved = () => bridge.commands("settings_set").map((m) => (m.message.args as { value: TermSettings }).value.defaultPort);

    expect(field("#default-port").value).toBe("2200");
    await type("#default-port", "999999");
    expect(field("#default-port").value).toBe("99999");
    expect(rangeNote("#default-port")).toBe(RANGE);
    expect(saved()).toEqual([]);

    await type("#default-port", "2222");
    expect(rangeNote("#default-port")).toBeNull();
    expect(saved()).toEqual([2222]);

    await type("#default-port", "0");
    expect(rangeNote("#default-port")).toBe(RANGE);
    await act(() => {
      field("#default-port").focus();
      field("#default-port").blur();
    });
    await flush();
    // Nothing came back from the program yet: the stored port is still the one it gave.
    expect(field("#default-port").value).toBe("2200");
    expect(rangeNote("#default-port")).toBeNull();
    expect(saved()).toEqual([2222]);
  });
});
