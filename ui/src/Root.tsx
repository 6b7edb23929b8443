// The page's root: the vault gate with the window's root inside. The page tells the program that its listeners
// exist once the gate is on screen.
import { AppRoot } from "./app/AppRoot";
import { markPageReady } from "./lib/window";
import { VaultGate } from "./vault/VaultGate";

export function markRendered(): void {
  document.documentElement.dataset.ready = "1";
  markPageReady();
}

export function Root() {
  return (
    <VaultGate onMounted={markRendered}>
      <AppRoot />
    </VaultGate>
  );
}
