import type { TermSettings } from "./types";

// What the settings hook holds until settings_get answers: the program's defaults, in file order.
export const defaultTermSettings: TermSettings = {
  autoreconnect: true,
  copyOnSelect: true,
  bell: false,
  altMeta: true,
  brightBold: true,
  term: "xterm-256color",
  cursor: "block",
  cursorBlink: true,
  fontFamily: "",
  fontSize: 13,
  userMode: "",
  defaultUser: "",
  defaultPort: 22,
  showStatusBar: false,
  shortcuts: {},
};
