import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { build, type BuildEnvironmentOptions, type LogLevel, type Plugin, type UserConfig } from "vite";
import { defineConfig } from "vitest/config";

// Test builds (ORTIVANE_TEST_PAGES=1) also carry the pages the end-to-end tests open (see testPagesBuild); the
// program a user gets has the main page only.
const testPages = process.env.ORTIVANE_TEST_PAGES === "1";
const root = import.meta.dirname;

// The package list of About, written by scripts/licenze during the program's build; a build of the page alone
// (and the unit tests) has empty lists.
function packageCredits(): string {
  const file = process.env.ORTIVANE_CREDITS;
  if (file && existsSync(file)) return JSON.stringify(JSON.parse(readFileSync(file, "utf8")));
  return JSON.stringify({ web: [], native: [] });
}

// What the program's page and the test pages are built with alike.
const common = {
  base: "/",
  define: { __PACKAGE_CREDITS__: packageCredits(), __TEST_PAGES__: JSON.stringify(testPages) },
  // Preact's automatic JSX runtime through esbuild; no Babel needed.
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  // The catalogues go into the script as JSON text read by JSON.parse: far quicker for the web view to take in
  // than the same data written as object literals (some 20 ms before the first paint at load 10).
  json: { stringify: true },
  resolve: {
    alias: { react: "preact/compat", "react-dom": "preact/compat" },
  },
} satisfies UserConfig;

const commonBuild = {
  target: "es2022",
  // The page is served from memory by the program: one style sheet, and the views off the home screen in
  // scripts of their own, fetched when first shown.
  cssCodeSplit: false,
  // WebKit's memory cache is off in the program (document-viewer cache model), so a preload hint fetches a script
  // a second time. The page's own shared scripts keep theirs (fetched beside the entry rather than after it has
  // been read); a view loaded later fetches its few small parts as it reads them.
  modulePreload: {
    polyfill: false,
    resolveDependencies: (_file: string, deps: string[], { hostType }: { hostType: string }) => (hostType === "html" ? deps : []),
  },
  chunkSizeWarningLimit: 2048,
} satisfies BuildEnvironmentOptions;

// Test builds also carry the pages the end-to-end tests open, such as the kit gallery, built on their own after
// the program's page into the same folder: built together, the scripts both pages use would leave the main page
// for a shared script of their own, which the page then fetches twice (its preload hint and its import, with
// the memory cache off). So the main page of a test build is split exactly as a user's build is.
function testPagesBuild(): Plugin {
  let outDir = "";
  let logLevel: LogLevel | undefined;
  return {
    name: "ortivane-test-pages",
    apply: "build",
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
      logLevel = config.logLevel;
    },
    async closeBundle() {
      await build({
        ...common,
        configFile: false,
        root,
        logLevel,
        build: {
          ...commonBuild,
          outDir,
          emptyOutDir: false,
          rollupOptions: { input: { kit: resolve(root, "test-pages/kit.html") } },
        },
      });
    },
  };
}

export default defineConfig({
  ...common,
  plugins: testPages ? [testPagesBuild()] : [],
  build: {
    ...commonBuild,
    outDir: "dist",
    emptyOutDir: true,
    rollupOptions: { input: { main: resolve(root, "index.html") } },
  },
  test: {
    environment: "jsdom",
    include: ["test/**/*.test.{ts,tsx}"],
    restoreMocks: true,
  },
});
