// Views that are not on the home screen live in script files of their own, fetched and run the first time one
// is shown, so a window starts with less script to parse and keep. The program serves them from memory: the
// wait is a few milliseconds, during which the view renders nothing. A file that cannot be had shows an error in
// the view's place, never an empty view; the next showing tries again.
import type { ComponentType, FunctionComponent } from "preact";
import { useEffect, useState } from "preact/hooks";
import { reportError } from "../lib/host";
import { translate } from "../lib/translate";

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
    const [failed, setFailed] = useState(false);
    const View = loaded;
    // Asked during the render, not after the paint, so the file is on its way at once.
    if (View === null) void load().catch(() => undefined);
    useEffect(() => {
      if (View !== null) return;
      let live = true;
      load().then(
        () => live && setArrived(true),
        (error: unknown) => {
          reportError("a view failed to load", error);
          if (live) setFailed(true);
        },
      );
      return () => {
        live = false;
      };
    }, []);
    if (View !== null) return <View {...props} />;
    return failed ? (
      <p class="form-note error lazy-error" role="alert">
        {translate("Impossibile caricare questa vista.")}
      </p>
    ) : null;
  };
  return Object.assign(Lazy, { load });
}
