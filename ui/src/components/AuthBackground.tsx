// The dark backdrop of the splash screen and of the sign-in brand panel: a
// gradient towards the bottom right with three drifting, blurred orbs. Each
// screen draws the orbs at its own diameters; the content sits above them.

import type { ReactNode } from "react";

/** Tailwind size classes of orbs 1, 2 and 3, e.g. ["size-56", "size-40", "size-32"]. */
export type OrbSizes = readonly [string, string, string];

export function AuthBackground({ orbSizes, className = "", children }: {
  orbSizes: OrbSizes;
  className?: string;
  children: ReactNode;
}) {
  const [orb1, orb2, orb3] = orbSizes;
  return (
    <div
      className={`relative overflow-hidden bg-linear-to-br/oklab from-slate-950 via-indigo-950 to-slate-900 ${className}`}
    >
      <div
        aria-hidden
        data-orb="1"
        className={`auth-orb-1 pointer-events-none absolute top-1/4 left-1/3 rounded-full bg-indigo-600/25 blur-3xl ${orb1}`}
      />
      <div
        aria-hidden
        data-orb="2"
        className={`auth-orb-2 pointer-events-none absolute right-1/4 bottom-1/3 rounded-full bg-violet-600/20 blur-2xl ${orb2}`}
      />
      <div
        aria-hidden
        data-orb="3"
        className={`auth-orb-3 pointer-events-none absolute top-2/3 left-1/4 rounded-full bg-blue-500/15 blur-2xl ${orb3}`}
      />
      {children}
    </div>
  );
}
