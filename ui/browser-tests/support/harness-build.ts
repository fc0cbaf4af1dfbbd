// Builds the main-view harness page (browser-tests/harness) with the page's
// own Vite configuration, so its screens are styled and bundled exactly as
// in the window.

import path from "node:path";
import { build } from "vite";
import { UI_ROOT } from "./build";

export const HARNESS_PATH = "/browser-tests/harness/index.html";

export async function buildHarness(outDir: string): Promise<void> {
  await build({
    root: UI_ROOT,
    configFile: path.join(UI_ROOT, "vite.config.ts"),
    logLevel: "warn",
    build: {
      outDir,
      emptyOutDir: true,
      rollupOptions: { input: path.join(UI_ROOT, "browser-tests/harness/index.html") },
    },
  });
}
