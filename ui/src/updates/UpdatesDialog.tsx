// The update dialog: the check, the offer with its release notes, the download with its progress, the restart.
import { Modal } from "../kit";
import { translate } from "../lib/translate";
import type { Update } from "./updater";

export type UpdateState =
  | { kind: "checking" }
  | { kind: "upToDate"; current: string }
  | { kind: "available"; update: Update; current: string }
  | { kind: "downloading"; done: number; total: number | null }
  | { kind: "failed"; message: string };

export interface UpdatesDialogProps {
  initial?: UpdateState;
  beforeInstall: () => Promise<void>;
  onClose: () => void;
}

export function UpdatesDialog({ onClose }: UpdatesDialogProps) {
  return (
    <Modal onCancel={onClose} width={460}>
      <h2>{translate("Aggiornamenti")}</h2>
    </Modal>
  );
}
