// The server keys accepted so far; forgetting one makes the next connection ask again.
import { useEffect, useState } from "preact/hooks";
import { FingerprintIcon } from "../kit";
import { callCommand } from "../lib/bridge";
import { translate } from "../lib/translate";

export interface KnownHost {
  host: string;
  type: string;
  fingerprint: string;
}

export function KnownHostsView() {
  const [items, setItems] = useState<KnownHost[]>([]);
  const load = () =>
    callCommand<KnownHost[] | null>("known_hosts_list").then(
      (list) => setItems(Array.isArray(list) ? list : []),
      () => undefined,
    );
  useEffect(() => void load(), []);

  return (
    <div class="known-hosts" id="known-hosts">
      <h1>{translate("Known Hosts")}</h1>
      <p class="muted">
        {translate("Le chiavi dei server viste alla prima connessione. Se una cambia, Ortivane rifiuta la connessione.")}
      </p>
      {items.length === 0 ? (
        <div class="empty" id="known-hosts-empty">
          <span class="empty-icon">
            <FingerprintIcon size={40} />
          </span>
          <h3>{translate("Nessun server noto")}</h3>
          <p class="muted">{translate("Compaiono qui dopo la prima connessione.")}</p>
        </div>
      ) : (
        <ul class="known-list scroll">
          {items.map((item) => (
            <li key={item.host} data-known-host={item.host}>
              <div class="known-text">
                <div class="card-title">{item.host}</div>
                <div class="known-fp selectable">{translate("%@ · %@", item.type, item.fingerprint)}</div>
              </div>
              <button
                type="button"
                class="btn small"
                onClick={() =>
                  void callCommand("known_hosts_forget", { host: item.host }).then(load, () => undefined)
                }
              >
                {translate("Dimentica")}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
