// The page's edition and the state of its portable secrets: replaced once at start by portable_info (inside
// the app), and set to "unlocked" by the vault screens once the master password is accepted.
import type { PortableInfo } from "./types";

export const currentPortableInfo: PortableInfo = { state: "installed", dataDir: null, secretsFile: null };

export function setPortableInfo(info: PortableInfo): void {
  currentPortableInfo.state = info.state;
  currentPortableInfo.dataDir = info.dataDir;
  currentPortableInfo.secretsFile = info.secretsFile;
}
