// The one port field of every form: it shows the digits typed, hands on only a port, and while its digits make
// no port it marks itself invalid and gives the range, so the screen never shows a port the record does not keep.
import { useState } from "preact/hooks";
import { readPort } from "../lib/port";
import { translate } from "../lib/translate";

export interface PortFieldProps {
  id: string;
  // The port kept by the owner, shown until the user types.
  port: number | undefined;
  // Called with every port typed; digits that make no port are shown but never handed on.
  onPort(port: number): void;
  // Digits beyond this many are dropped as they are typed.
  maxDigits?: number;
  // Leaving the field drops the typed digits and shows the kept port again.
  revertOnBlur?: boolean;
  class?: string;
  placeholder?: string;
  disabled?: boolean;
}

export function PortField(props: PortFieldProps) {
  const { id, port, onPort, maxDigits, revertOnBlur = false, class: className = "field port", placeholder, disabled } = props;
  const [typed, setTyped] = useState<string | null>(null);
  const shown = typed ?? (port === undefined ? "" : String(port));
  const invalid = !disabled && readPort(shown).port === null;
  const note = `${id}-range`;
  return (
    <>
      <input
        id={id}
        class={className}
        inputMode="numeric"
        spellcheck={false}
        autoComplete="off"
        placeholder={placeholder}
        disabled={disabled}
        value={shown}
        aria-invalid={invalid ? "true" : undefined}
        aria-describedby={invalid ? note : undefined}
        onInput={(event) => {
          const { digits, port: typedPort } = readPort(event.currentTarget.value, maxDigits);
          // The field shows what it keeps, also when the digits are the same as before (a letter typed).
          event.currentTarget.value = digits;
          setTyped(digits);
          if (typedPort !== null) onPort(typedPort);
        }}
        onBlur={revertOnBlur ? () => setTyped(null) : undefined}
      />
      {invalid ? (
        <span class="form-note error port-range" id={note}>
          {translate("Scrivi una porta da 1 a 65535.")}
        </span>
      ) : null}
    </>
  );
}
