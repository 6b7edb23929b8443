// Records the front end receives from the program.

// The error record of the commands: an Italian catalogue key with up to two text values.
export interface CommandError {
  key: string;
  arg: string | null;
  arg2: string | null;
}

export type Language = "it" | "en" | "zh-Hans";

export interface PluralPair {
  one: string | null;
  other: string;
}

export type CatalogueValue = string | PluralPair;

export type CatalogueEntry = Partial<Record<Language, CatalogueValue | null>>;

export interface CataloguePart {
  _nota: string;
  strings: Record<string, CatalogueEntry>;
}

export type AuthKind = "password" | "keyboardInteractive" | "privateKey" | "agent";

// One saved host; keys the front end does not know are kept as they are.
export interface Connection {
  id: string;
  name: string;
  host: string;
  port: number;
  username: string;
  auth: AuthKind;
  keyPath?: string | null;
  folder?: string | null;
  notes?: string | null;
  requireBiometrics?: boolean;
  modified?: number;
  [extra: string]: unknown;
}

export type UserMode = "" | "ask" | "system" | "predefined";

export interface TermSettings {
  autoreconnect: boolean;
  copyOnSelect: boolean;
  bell: boolean;
  altMeta: boolean;
  brightBold: boolean;
  term: string;
  cursor: string;
  cursorBlink: boolean;
  fontFamily: string;
  fontSize: number;
  userMode: string;
  defaultUser: string;
  defaultPort: number;
  showStatusBar: boolean;
  shortcuts: Record<string, string>;
}

export interface Snippet {
  id: string;
  label: string;
  script: string;
  [extra: string]: unknown;
}

export interface KeyView {
  id: string;
  [field: string]: unknown;
}

export interface KeysPayload {
  keys: KeyView[];
  hasPassword: boolean;
}

export type SessionUsers = Record<string, string>;

export interface PortableInfo {
  state: string;
  dataDir: string | null;
  secretsFile: string | null;
}

export interface PromptField {
  text: string;
  echo: boolean;
}

export interface PromptRequest {
  promptId: string;
  prompt: { title: string; instruction: string; fields: PromptField[] };
}
