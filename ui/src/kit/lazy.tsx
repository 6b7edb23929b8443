// Views that are not on the home screen live in script files of their own, fetched and run the first time one
// is shown, so a window starts with less script to parse and keep. The program serves them from memory: the
// wait is a few milliseconds, during which the view renders nothing.
import type { ComponentType, FunctionComponent } from "preact";
import { useEffect, useState } from "preact/hooks";
import { reportError } from "../lib/host";

export type LazyView<P> = FunctionComponent<P> & {
  // Fetches the view's file (once); later calls answer the same promise.
  load(): Promise<ComponentType<P>>;
};

export function lazyView<P extends object>(importer: () => Promise<ComponentType<P>>): LazyView<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  const load = () => {
    pending ??= importer().then(
      (view) => (loaded = view),
      (error: unknown) => {
        // A later showing tries again.
        pending = null;
        throw error;
      },
    );
    return pending;
  };

  const Lazy = (props: P) => {
    const [, setArrived] = useState(false);
    const View = loaded;
    // Asked during the render, not after the paint, so the file is on its way at once.
    if (View === null) void load().catch(() => undefined);
    useEffect(() => {
      if (View !== null) return;
      let live = true;
      load().then(
        () => live && setArrived(true),
        (error: unknown) => reportError("a view failed to load", error),
      );
      return () => {
        live = false;
      };
    }, []);
    return View === null ? null : <View {...props} />;
  };
  return Object.assign(Lazy, { load });
}
