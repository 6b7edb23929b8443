// The one port field of every form: it shows the digits typed, hands on only a port, and while its digits make
// no port it marks itself invalid and gives the range. Leaving the field shows the port kept again, so what is
// on screen once the user moves on is always what the owner keeps.
import { useLayoutEffect, useState } from "preact/hooks";
import { readPort } from "../lib/port";
import { translate } from "../lib/translate";
import { useLatest } from "./Modal";

export interface PortFieldProps {
  id: string;
  // The port kept by the owner, shown until the user types and again once the field loses the focus.
  port: number | undefined;
  // Called with every port typed; digits that make no port are shown but never handed on.
  onPort(port: number): void;
  // Told whether the digits shown make a port, each time that changes (and when the field appears): a form that
  // commits its fields holds back while one shows digits it would not keep.
  onValidity?(valid: boolean): void;
  // Digits beyond this many are dropped as they are typed.
  maxDigits?: number;
  class?: string;
  placeholder?: string;
  disabled?: boolean;
}

export function PortField(props: PortFieldProps) {
  const { id, port, onPort, onValidity, maxDigits, class: className = "field port", placeholder, disabled } = props;
  const [typed, setTyped] = useState<string | null>(null);
  const shown = typed ?? (port === undefined ? "" : String(port));
  const invalid = !disabled && readPort(shown).port === null;
  const note = `${id}-range`;
  // Reported as the page is updated, before the next key is read: Enter right after a digit already meets a
  // form that knows.
  const report = useLatest(onValidity);
  useLayoutEffect(() => report.current?.(!invalid), [invalid]);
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
        onBlur={() => setTyped(null)}
      />
      {invalid ? (
        <span class="form-note error port-range" id={note}>
          {translate("Scrivi una porta da 1 a 65535.")}
        </span>
      ) : null}
    </>
  );
}
