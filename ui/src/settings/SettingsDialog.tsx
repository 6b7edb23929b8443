// The settings dialog: every change goes to the program at once; "Fine" only closes.
import { Modal } from "../kit";
import { translate } from "../lib/translate";

export interface SettingsDialogProps {
  onClose: () => void;
}

export function SettingsDialog({ onClose }: SettingsDialogProps) {
  return (
    <Modal onCancel={onClose} width={520}>
      <h2>{translate("Impostazioni")}</h2>
      <div class="modal-actions">
        <button type="button" class="btn primary" onClick={onClose}>
          {translate("Fine")}
        </button>
      </div>
    </Modal>
  );
}
