// The software the program is built from, as About lists it: generated at build time from the front end's
// packages and the Debian packages of the back end.
export interface PackageCredit {
  name: string;
  version: string;
  license: string;
  url: string;
}

export interface PackageCredits {
  web: PackageCredit[];
  native: PackageCredit[];
}

declare const __PACKAGE_CREDITS__: PackageCredits;

export const packageCredits: PackageCredits = __PACKAGE_CREDITS__;

export interface CreditRow extends PackageCredit {
  list: "web" | "native";
}

// The front end's packages, then the native ones, each in the order of the data.
export function creditRows(credits: PackageCredits): CreditRow[] {
  return [
    ...credits.web.map((p) => ({ ...p, list: "web" as const })),
    ...credits.native.map((p) => ({ ...p, list: "native" as const })),
  ];
}

// The search is lower-cased but not trimmed; it looks at names and licences only.
export function filterCredits(rows: readonly CreditRow[], search: string): CreditRow[] {
  const needle = search.toLowerCase();
  if (needle === "") return [...rows];
  return rows.filter((row) => row.name.toLowerCase().includes(needle) || row.license.toLowerCase().includes(needle));
}
