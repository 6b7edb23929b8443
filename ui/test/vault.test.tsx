// The vault screens against a stand-in bridge: the way back from "I forgot the password", and the
// master-password dialog behind askMasterPassword.
import { afterEach, describe, expect, it } from "vitest";
import { FakeBridge } from "./fakeBridge";
import { flush, mount } from "./render";
import { standIn } from "./standIn";

import { VaultGate } from "../src/vault/VaultGate";
import { askMasterPassword } from "../src/vault/secrets";
import { currentPortableInfo } from "../src/lib/portable";

let bridge: FakeBridge;

afterEach(() => {
  document.body.innerHTML = "";
  currentPortableInfo.state = "installed";
});

const byText = (text: string) =>
  [...document.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement | undefined;

function type(id: string, value: string) {
  const field = document.getElementById(id) as HTMLInputElement;
  field.value = value;
  field.dispatchEvent(new Event("input", { bubbles: true }));
}

function mountGate(state: typeof currentPortableInfo.state) {
  bridge = new FakeBridge();
  standIn.bridge = bridge;
  currentPortableInfo.state = state;
  return mount(
    <VaultGate>
      <div id="content" />
    </VaultGate>,
  );
}

// The gate of an unlocked window with the master-password dialog open for `reason`.
async function askedOnUnlockedGate(reason: string) {
  const view = await mountGate("unlocked");
  const answer = askMasterPassword(reason);
  await flush();
  const form = document.getElementById("master-password-dialog")!;
  return { view, answer, form };
}

async function submitPassword(form: HTMLElement, password: string) {
  const field = form.querySelector("input") as HTMLInputElement;
  field.value = password;
  field.dispatchEvent(new Event("input", { bubbles: true }));
  await flush();
  form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
  await flush();
}

describe("vault gate", () => {
  it("goes from the unlock screen to the reset screen and back without a command", async () => {
    const view = await mountGate("locked");
    expect(document.getElementById("vault-unlock")).not.toBeNull();
    expect(document.getElementById("content")).toBeNull();
    byText("I forgot the password")!.click();
    await flush();
    byText("Start over")!.click();
    await flush();
    expect(document.getElementById("vault-create")).not.toBeNull();
    expect(document.querySelector("#vault-create h2")!.textContent).toBe("New secrets file");
    // Both filled but different: not yet.
    type("new-password", "a");
    type("repeat-password", "b");
    await flush();
    expect((document.querySelector("#vault-create .btn.primary") as HTMLButtonElement).disabled).toBe(true);
    byText("Back")!.click();
    await flush();
    expect(document.getElementById("vault-unlock")).not.toBeNull();
    expect(bridge.messages).toHaveLength(0);
    await view.unmount();
  });

  it("asks the master password once unlocked: a wrong one keeps the dialog, the right one goes on", async () => {
    const { view, answer, form } = await askedOnUnlockedGate("Connettersi a web");
    expect(document.getElementById("content")).not.toBeNull();
    await submitPassword(form, "sbagliata");
    bridge.take("portable_check").answer(false);
    await flush();
    expect(form.querySelector(".form-note.error")!.textContent).toBe("Wrong master password.");
    await submitPassword(form, "giusta");
    const check = bridge.take("portable_check");
    expect(check.message.args).toEqual({ password: "giusta" });
    check.answer(true);
    expect(await answer).toBe(true);
    await flush();
    expect(document.getElementById("master-password-dialog")).toBeNull();
    await view.unmount();
  });

  // The first request is cancelled while its check runs and a second one is shown; the late answer of the
  // first check belongs to nobody and must neither close nor mark the second request.
  it.each([true, false])("leaves a newer request alone when an older check answers %s", async (late) => {
    const { view, answer: first, form } = await askedOnUnlockedGate("Connettersi a web");
    await submitPassword(form, "giusta");
    const check = bridge.take("portable_check");
    byText("Cancel")!.click();
    expect(await first).toBe(false);
    await flush();
    let settled: boolean | undefined;
    const second = askMasterPassword("Aprire SFTP su db").then((ok) => (settled = ok));
    await flush();
    check.answer(late);
    await flush();
    const shown = document.getElementById("master-password-dialog");
    expect(shown).not.toBeNull();
    expect(shown!.querySelector("p.muted")!.textContent).toBe("Aprire SFTP su db");
    expect(shown!.querySelector(".form-note.error")).toBeNull();
    expect(settled).toBeUndefined();
    byText("Cancel")!.click();
    await second;
    expect(settled).toBe(false);
    await view.unmount();
  });
});
