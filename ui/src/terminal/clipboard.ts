// The system clipboard for copy and paste in the terminal. Copying goes through the asynchronous clipboard where
// the page has it, else the editing command on a hidden text area (the program lets its pages use them). Pasting
// reads through the program, which takes the text of the clipboard or of the primary selection whoever owns it;
// the page's own clipboard reads only what a web view or a GTK program offers (for plain X programs such as xterm
// or xclip it answers "").
// Failures are silent: the user sees that nothing was copied or pasted.
import { callFacility, insideApp } from "../lib/bridge";
import { ClipboardOp, Facility } from "../lib/ops";

// Runs an editing command on a hidden text area holding `text`; the area's text afterwards. The focus goes
// back where it was.
function throughTextArea(command: "copy" | "paste", text: string): string {
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("aria-hidden", "true");
  area.style.position = "fixed";
  area.style.opacity = "0";
  area.style.pointerEvents = "none";
  const focused = document.activeElement as HTMLElement | null;
  document.body.appendChild(area);
  area.focus();
  area.select();
  try {
    document.execCommand(command);
    return area.value;
  } catch {
    return "";
  } finally {
    area.remove();
    focused?.focus();
  }
}

export async function copyText(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // fall back to the editing command
    }
  }
  throughTextArea("copy", text);
}

// Where a paste reads the clipboard, in this order.
export interface PasteSources {
  // The program's read of the system clipboard (inside the application only).
  system?: () => Promise<unknown>;
  // The page's asynchronous clipboard, where it has one.
  page?: () => Promise<string>;
  // The editing command.
  editing: () => string;
}

// The program's answer is the clipboard's text, "" when it holds none or its owner did not answer in time: the
// other readers would then wait on that same owner, the editing command holding the page meanwhile. They are
// asked only when the program did not answer. The page's clipboard answers "" for what it cannot read, which the
// editing command may still read.
export async function readFrom(sources: PasteSources): Promise<string> {
  if (sources.system) {
    try {
      const text = await sources.system();
      return typeof text === "string" ? text : "";
    } catch {
      // not answered by the program: the page's own readers
    }
  }
  if (sources.page) {
    try {
      const text = await sources.page();
      if (text !== "") return text;
    } catch {
      // fall back to the editing command
    }
  }
  return sources.editing();
}

// The two selections a terminal pastes: the clipboard (what was copied) and the primary selection (the text last
// selected anywhere, which a middle click pastes).
export type PasteSelection = "clipboard" | "primary";

// The page's own readers know the clipboard only: the primary selection comes from the program, else nothing.
export function readText(selection: PasteSelection = "clipboard"): Promise<string> {
  const system = insideApp ? () => callFacility(Facility.clipboard, ClipboardOp.readText, { selection }) : undefined;
  if (selection === "primary") return readFrom({ system, editing: () => "" });
  const page = navigator.clipboard?.readText ? () => navigator.clipboard.readText() : undefined;
  return readFrom({ system, page, editing: () => throughTextArea("paste", "") });
}
