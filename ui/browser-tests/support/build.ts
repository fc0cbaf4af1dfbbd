// Builds the page with the project's own build command into a folder of the
// test's choosing, so a browser test sees exactly what the window embeds.

import { execFileSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const UI_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

/** Folder for screenshots and the test build: VELK_UI_ARTIFACTS, else ui/test-results. */
export const ARTIFACTS_DIR = process.env.VELK_UI_ARTIFACTS ?? path.join(UI_ROOT, "test-results");

export function buildPage(outDir: string): void {
  const vite = path.join(UI_ROOT, "node_modules/vite/bin/vite.js");
  execFileSync(process.execPath, [vite, "build", "--outDir", outDir, "--emptyOutDir", "--logLevel", "warn"], {
    cwd: UI_ROOT,
    // The test runner sets NODE_ENV=test, which would give React's
    // development build instead of the one the window embeds.
    env: { ...process.env, NODE_ENV: "production" },
    stdio: ["ignore", "inherit", "inherit"],
    timeout: 120_000,
  });
}

/** The one build of a test run, made before the test files start (global-setup.ts). */
export const DIST_DIR = path.join(ARTIFACTS_DIR, "dist");
