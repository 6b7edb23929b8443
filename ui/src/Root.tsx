// The page's root until the full application frame stands: the product name in the frame's colours. It tells
// the program that the page's listeners exist once it is on screen.
import { useEffect } from "preact/hooks";
import { markPageReady } from "./lib/window";

export function markRendered(): void {
  document.documentElement.dataset.ready = "1";
  markPageReady();
}

export function Root() {
  useEffect(() => {
    // Effects run children first, so every subscription below the root exists by now.
    markRendered();
  }, []);
  return (
    <div class="app" id="app">
      <div class="fatal">
        <h1 id="product-name">Ortivane</h1>
      </div>
    </div>
  );
}
