// Which country codes have a flag picture: the two-letter codes of the flag
// package (the ISO 3166-1 alpha-2 codes and a few reserved ones such as EU
// and XK); anything else is drawn as a globe.

import { hasFlag } from "country-flag-icons";

/** The upper-cased code when a flag exists for it, else null. */
export function flagCode(code: string | null | undefined): string | null {
  if (typeof code !== "string") return null;
  const normal = code.trim().toUpperCase();
  return normal.length === 2 && hasFlag(normal) ? normal : null;
}
