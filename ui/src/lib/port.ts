// Port fields keep only the digits typed; those digits are a port when they make a whole number from 1 to 65535.

// The digits of a port field's text (at most `maxDigits` of them), and the port they make, or null.
export function readPort(text: string, maxDigits = Infinity): { digits: string; port: number | null } {
  const digits = text.replace(/[^0-9]/g, "").slice(0, maxDigits);
  if (digits === "") return { digits, port: null };
  const port = Number(digits);
  return { digits, port: port >= 1 && port <= 65535 ? port : null };
}
