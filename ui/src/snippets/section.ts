// The snippets entry of the home screen's sidebar.
import { BracesIcon } from "../kit";
import type { HomeSection } from "../app/areas";
import { lazyView } from "../kit/lazy";

const SnippetsView = lazyView(() => import("./SnippetsView").then((m) => m.SnippetsView));

export const snippetsSection: HomeSection = { id: "snippets", label: "Snippets", icon: BracesIcon, View: SnippetsView };
