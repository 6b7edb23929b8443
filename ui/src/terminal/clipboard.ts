// The system clipboard for copy and paste in the terminal: the asynchronous clipboard where the page has it,
// else the editing commands on a hidden text area (the program lets its pages use them). Failures are silent:
// the user sees that nothing was copied or pasted.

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

export async function readText(): Promise<string> {
  if (navigator.clipboard?.readText) {
    try {
      return await navigator.clipboard.readText();
    } catch {
      // fall back to the editing command
    }
  }
  return throughTextArea("paste", "");
}
