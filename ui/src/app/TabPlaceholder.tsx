// The layer of a tab whose view is not built yet: the host's name where the view will stand.
import { ServerIcon } from "../kit";
import type { TabLayerProps } from "./views";

export function TabPlaceholder({ id, connection }: TabLayerProps) {
  return (
    <div class="fatal tab-placeholder" data-tab-id={id}>
      <span class="accent">
        <ServerIcon size={28} />
      </span>
      <h1>{connection.name || "?"}</h1>
      <p class="muted">{connection.host}</p>
    </div>
  );
}
