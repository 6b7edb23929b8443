// About Ortivane: the product, its version, release date and edition, and the software it is made of with the
// full licence texts.
import { useEffect, useMemo, useState } from "preact/hooks";
import { Modal } from "../kit";
import { insideApp } from "../lib/bridge";
import { translate, translatePlain } from "../lib/translate";
import { isPortable } from "../vault/secrets";
import { creditRows, filterCredits, packageCredits } from "./credits";
import { appLogo } from "./logo";
import { appVersion } from "./updater";

// The release of this build, at noon local time so the date reads the same in every time zone.
export const releaseDate = new Date(2026, 11, 2, 12, 0, 0).toLocaleDateString(undefined, {
  day: "2-digit",
  month: "2-digit",
  year: "numeric",
});

// The platform word of the edition line.
export const PLATFORM_NAME = "Linux";

export function editionLine(version: string, portable: boolean): string {
  const head = version !== "" ? `${version} · ${releaseDate} · ` : "";
  return `${head}${PLATFORM_NAME}${portable ? " · portable" : ""}`;
}

// The credit line is the catalogue's entry under the empty key: empty in Italian, a credit in the other languages.
export function creditLine(lookup: (key: string) => string = translatePlain): string {
  return lookup("");
}

// The lines of the licence file that the build writes itself: its heading, and the heading of the packages that
// ship no licence file. Shown in the interface language; the licence texts themselves stay as their packages
// wrote them.
export const LICENCE_FILE_LINES = [
  "Ortivane per Linux — software di terze parti e testi delle licenze",
  "Generato da scripts/licenze dai file di licenza dei pacchetti inclusi nel programma.",
  "Pacchetti senza file di licenza propri: la licenza è quella indicata nel loro manifesto;",
  "i testi completi di queste licenze sono riportati sopra (usati anche da altri pacchetti).",
];

export function licenceTexts(text: string, lookup: (key: string) => string = translatePlain): string {
  return text
    .split("\n")
    .map((line) => (LICENCE_FILE_LINES.includes(line) ? lookup(line) : line))
    .join("\n");
}

export interface AboutDialogProps {
  onClose: () => void;
}

export function AboutDialog({ onClose }: AboutDialogProps) {
  const [version, setVersion] = useState("");
  const [texts, setTexts] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const rows = useMemo(() => creditRows(packageCredits), []);
  const shown = useMemo(() => filterCredits(rows, search), [rows, search]);

  useEffect(() => {
    if (!insideApp) return;
    let alive = true;
    appVersion().then(
      (text) => {
        if (alive) setVersion(text);
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  const showTexts = () => {
    // Fetched anew at every showing; a failure keeps the list.
    fetch("/licenze.txt")
      .then((response) => (response.ok ? response.text() : Promise.reject(new Error(String(response.status)))))
      .then((text) => setTexts(licenceTexts(text)), () => {});
  };

  return (
    <Modal onCancel={onClose} width={620}>
      <div id="about-dialog">
        <div class="about-head">
          <img class="about-logo" src={appLogo} alt="" />
          <div>
            <h2>Ortivane</h2>
            <div class="muted" id="about-edition">
              {editionLine(version, isPortable())}
            </div>
            <div class="muted" id="about-credit">
              {creditLine()}
            </div>
          </div>
          <div class="spacer" />
          <button type="button" class="btn primary" onClick={onClose}>
            {translate("OK")}
          </button>
        </div>
        <div class="about-section">
          <div class="about-title-row">
            <h3>{translate("Software di terze parti")}</h3>
            <span class="muted" id="about-count">
              {rows.length}
            </span>
            <div class="spacer" />
            <input
              class="field about-search"
              id="about-search"
              placeholder="…"
              spellcheck={false}
              value={search}
              onInput={(event) => setSearch(event.currentTarget.value)}
            />
          </div>
          {texts === null ? (
            <div class="about-list" id="about-list">
              {shown.map((row) => (
                <div class="about-row" key={`${row.list}/${row.name}/${row.version}`}>
                  <span class="about-name">{row.name}</span>
                  <span class="muted">{row.version}</span>
                  <span class="about-license">{row.license}</span>
                </div>
              ))}
            </div>
          ) : (
            <pre class="about-texts selectable" id="about-texts">
              {texts}
            </pre>
          )}
        </div>
        <div class="modal-actions">
          {texts === null ? (
            <button type="button" class="btn" id="about-licences" onClick={showTexts}>
              {translate("Testi completi delle licenze")}
            </button>
          ) : (
            <button type="button" class="btn" id="about-back" onClick={() => setTexts(null)}>
              {translate("Software di terze parti")}
            </button>
          )}
        </div>
      </div>
    </Modal>
  );
}
