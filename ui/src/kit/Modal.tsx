// The modal frame and the stock dialogs. A dialog exists while its caller renders it and reports through its
// callbacks; it never hides itself.
import type { ComponentChildren } from "preact";
import { createPortal } from "preact/compat";
import { useRef, useState } from "preact/hooks";
import { translate } from "../lib/translate";
import { useEscapeLayer } from "./escape";
import { useModalFocus } from "./modalFocus";

// Keeps the latest callback without re-adding window listeners at every render.
export function useLatest<T>(value: T): { readonly current: T } {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

export interface ModalProps {
  children?: ComponentChildren;
  onCancel: () => void;
  width?: number;
}

export function Modal({ children, onCancel, width = 420 }: ModalProps) {
  const cancel = useLatest(onCancel);
  // Escape cancels this modal only while it stands over every other dialog and menu.
  useEscapeLayer(cancel);
  const box = useRef<HTMLDivElement>(null);
  // The keyboard stays in the dialog while it is open: it opens on the control marked data-autofocus, else its
  // first field or default button.
  useModalFocus(box);
  return createPortal(
    <div
      class="modal-backdrop"
      onMouseDown={(event) => {
        // Only a press that starts on the backdrop itself; one that starts in the box and ends here does not.
        if (event.target === event.currentTarget) cancel.current();
      }}
    >
      {/* Focusable itself, so that a click on its text keeps the focus in the dialog. */}
      <div ref={box} class="modal" role="dialog" aria-modal="true" tabIndex={-1} style={{ width: `${width}px` }}>
        {children}
      </div>
    </div>,
    document.body,
  );
}

export interface InputDialogProps {
  title: string;
  message?: string;
  initial?: string;
  placeholder?: string;
  confirm: string;
  onConfirm: (text: string) => void;
  onCancel: () => void;
}

export function InputDialog({ title, message, initial = "", placeholder, confirm, onConfirm, onCancel }: InputDialogProps) {
  const [text, setText] = useState(initial);
  return (
    <Modal onCancel={onCancel}>
      <h2>{title}</h2>
      {message ? <p class="muted">{message}</p> : null}
      <form
        onSubmit={(event) => {
          event.preventDefault();
          onConfirm(text);
        }}
      >
        <input
          class="field"
          value={text}
          placeholder={placeholder ?? translate("Nome")}
          onInput={(event) => setText(event.currentTarget.value)}
          onFocus={(event) => event.currentTarget.select()}
        />
        <div class="modal-actions">
          <button type="button" class="btn" onClick={onCancel}>
            {translate("Annulla")}
          </button>
          <button type="submit" class="btn primary">
            {confirm}
          </button>
        </div>
      </form>
    </Modal>
  );
}

export interface ConfirmDialogProps {
  title: string;
  message?: string;
  confirm: string;
  onConfirm: () => void;
  onCancel: () => void;
}

// For destructive confirmations: the focus starts on "Annulla", so Enter right away cancels.
export function ConfirmDialog({ title, message, confirm, onConfirm, onCancel }: ConfirmDialogProps) {
  return (
    <Modal onCancel={onCancel}>
      <h2>{title}</h2>
      {message ? <p class="muted">{message}</p> : null}
      <div class="modal-actions">
        <button type="button" class="btn" data-autofocus onClick={onCancel}>
          {translate("Annulla")}
        </button>
        <button type="button" class="btn danger" onClick={onConfirm}>
          {confirm}
        </button>
      </div>
    </Modal>
  );
}

export interface NoticeDialogProps {
  title: string;
  message: string;
  onClose: () => void;
}

export function NoticeDialog({ title, message, onClose }: NoticeDialogProps) {
  return (
    <Modal onCancel={onClose}>
      <h2>{title}</h2>
      <p class="muted">{message}</p>
      <div class="modal-actions">
        <button type="button" class="btn primary" onClick={onClose}>
          {translate("OK")}
        </button>
      </div>
    </Modal>
  );
}
