// Builds the page once for all browser test files: the build tool refuses a
// second build of the same project while one runs.

import { mkdirSync } from "node:fs";
import { ARTIFACTS_DIR, buildPage, DIST_DIR } from "./build";

export default function setup(): void {
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  buildPage(DIST_DIR);
}
