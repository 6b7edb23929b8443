// The home of the hosts for the tests that look at what it shows: host actions that do nothing, and the home with
// everything it needs besides what a test gives it.
import { HostsHome, type HostsHomeProps } from "../../src/hosts/HostsHome";
import { emptyArchive, type HostActions } from "../../src/hosts/model";
import type { HostStore } from "../../src/hosts/store";

export const noop = () => {};

export const idleActions: HostActions = {
  open: noop,
  openInNewWindow: noop,
  mergeWindows: noop,
  windowCount: 1,
  edit: noop,
  add: noop,
  duplicate: noop,
  remove: noop,
  quickConnect: noop,
  exportHost: noop,
  importHosts: noop,
};

// The home in front, on no hosts and no other section unless the test says otherwise.
export function home(props: Partial<HostsHomeProps>) {
  return (
    <HostsHome
      archive={emptyArchive()}
      update={noop}
      actions={idleActions}
      store={{} as HostStore}
      quickConnect={0}
      sections={[]}
      openSettings={noop}
      openUpdates={noop}
      inFront
      {...props}
    />
  );
}
