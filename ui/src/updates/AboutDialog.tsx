// About Ortivane: the product, its version and edition, and the software it is made of.
import { Modal } from "../kit";
import { translate } from "../lib/translate";

export interface AboutDialogProps {
  onClose: () => void;
}

export function AboutDialog({ onClose }: AboutDialogProps) {
  return (
    <Modal onCancel={onClose} width={620}>
      <div class="about-head">
        <h2>Ortivane</h2>
        <div class="spacer" />
        <button type="button" class="btn primary" onClick={onClose}>
          {translate("OK")}
        </button>
      </div>
    </Modal>
  );
}
