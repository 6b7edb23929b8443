// The Hosts view, where the user is, says when the hosts folder cannot be used, as Archivio does; other store
// errors stay Archivio's.
import { afterEach, expect, it } from "vitest";
import { emptyArchive, newConnection, type StoreInfo } from "../../src/hosts/model";
import type { HostStore } from "../../src/hosts/store";
import { translate } from "../../src/lib/translate";
import type { CommandError } from "../../src/lib/types";
import { mount } from "../render";
import { home, noop } from "./home";

afterEach(() => {
  document.body.innerHTML = "";
});

const archive = { ...emptyArchive(), connections: [newConnection({ id: "H", name: "web", host: "a" })] };

function storeWith(error: CommandError | null): HostStore {
  const state: StoreInfo = { root: "/home/u/Cloud/Ortivane", isInternal: false, archive, error };
  const done = async () => {};
  return { state, archive, update: noop, flush: done, chooseRoot: done, useInternal: done, reload: done, reveal: done };
}

const gone =
  "La cartella degli host non è raggiungibile (%@): Ortivane tiene gli host letti l'ultima volta e la rilegge appena torna.";
const standIn =
  "La cartella degli host non è raggiungibile: al suo posto c'è un'altra cartella, senza host. Ortivane tiene gli host letti l'ultima volta e li rilegge appena tornano; se la cartella giusta è questa, sceglila di nuovo in Archivio.";
const noFolder = "La cartella degli host non è raggiungibile: sceglila di nuovo in Archivio.";

it.each<[string, CommandError | null, string | null]>([
  [
    "a folder that cannot be read",
    { key: gone, arg: "No such file or directory (os error 2)", arg2: null },
    translate(gone, "No such file or directory (os error 2)"),
  ],
  ["an empty folder in its place", { key: standIn, arg: null, arg2: null }, translate(standIn)],
  ["no folder at the start", { key: noFolder, arg: null, arg2: null }, translate(noFolder)],
  ["a failed save", { key: "Salvataggio non riuscito: %@", arg: "disco pieno", arg2: null }, null],
  ["no error", null, null],
])("%s", async (_, error, shown) => {
  const view = await mount(home({ archive, store: storeWith(error) }));
  const line = view.container.querySelector("#hosts-unreachable");
  expect(line?.textContent ?? null).toBe(shown === null ? null : `⚠ ${shown}`);
  // The hosts stay on show beside it.
  expect(view.container.querySelector('.host-card[data-host-id="H"]')).not.toBeNull();
  await view.unmount();
});
