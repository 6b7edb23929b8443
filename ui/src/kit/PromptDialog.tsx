// The questions a connection asks the user (passwords, keyboard-interactive answers, the user name). Answers
// are handed back exactly as typed, one per field; null means the user cancelled.
import { useState } from "preact/hooks";
import type { PromptRequest } from "../lib/types";
import { translate, translatePlain } from "../lib/translate";
import { Modal } from "./Modal";

export interface PromptDialogProps {
  prompt: PromptRequest;
  onDone: (answers: string[] | null) => void;
}

export function PromptDialog({ prompt, onDone }: PromptDialogProps) {
  const { title, instruction, fields } = prompt.prompt;
  const [answers, setAnswers] = useState<string[]>(() => fields.map(() => ""));
  const cancel = () => onDone(null);
  return (
    <Modal onCancel={cancel} width={380}>
      <h2>{translatePlain(title)}</h2>
      {instruction ? <p class="muted">{instruction}</p> : null}
      <form
        onSubmit={(event) => {
          event.preventDefault();
          onDone(fields.map((_, index) => answers[index] ?? ""));
        }}
      >
        {fields.map((field, index) => (
          <label class="prompt-field" key={index}>
            {translatePlain(field.text)}
            <input
              class="field"
              type={field.echo ? "text" : "password"}
              autoComplete="off"
              value={answers[index] ?? ""}
              onInput={(event) => {
                const text = event.currentTarget.value;
                setAnswers((previous) => previous.map((answer, i) => (i === index ? text : answer)));
              }}
            />
          </label>
        ))}
        <div class="modal-actions">
          <button type="button" class="btn" onClick={cancel}>
            {translate("Annulla")}
          </button>
          <button type="submit" class="btn primary">
            {translate("Invia")}
          </button>
        </div>
      </form>
    </Modal>
  );
}
