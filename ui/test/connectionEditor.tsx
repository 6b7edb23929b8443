// The connection editor against the stand-in handler, for the tests of the editor and of its fields: what it
// asks beside the record, the editor kept as its owner keeps it, and typing into its fields. Import it after
// ./standIn.
import { act } from "preact/test-utils";
import { flush, mount } from "./render";

import { ConnectionEditor } from "../src/editor/ConnectionEditor";
import { defaultTermSettings } from "../src/lib/settings";
import type { Connection } from "../src/lib/types";

// Answered at once: what the editor and the views beside it ask when they open.
export const editorAnswers = {
  settings_get: defaultTermSettings,
  system_user: "me",
  session_users: {},
  keys_state: { keys: [], hasPassword: false },
  snippets_list: [],
};

// The editor as its owner keeps it: every change replaces the record, which the editor is given again.
export async function openEditor(initial: Connection) {
  let record = initial;
  const changes: Connection[] = [];
  const view = await mount(<div />);
  const render = () =>
    view.rerender(
      <ConnectionEditor
        connection={record}
        hosts={[record]}
        onChange={(next) => {
          record = next;
          changes.push(next);
          void render();
        }}
        onClose={() => undefined}
      />,
    );
  await render();
  await flush();
  // A change that comes from elsewhere (another window, the store's poll).
  const replace = async (next: Connection) => {
    record = next;
    await render();
  };
  return { view, record: () => record, changes, replace };
}

export const field = (selector: string) => document.querySelector<HTMLInputElement>(selector)!;

// A field's whole text replaced, as its input event gives it.
export async function type(selector: string, value: string) {
  await act(() => {
    field(selector).value = value;
    field(selector).dispatchEvent(new Event("input", { bubbles: true }));
  });
  await flush();
}
