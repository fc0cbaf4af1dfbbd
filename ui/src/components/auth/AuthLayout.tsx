// The frame of every first-run and account screen: the brand panel at the
// left, a thin divider, and the form column with the screen's title.

import type { ReactNode } from "react";
import { AuthBackground } from "../AuthBackground";
import { BrandLogo } from "../BrandLogo";
import { ErrorLine } from "./controls";

const BRAND_ORBS = ["size-40", "size-28", "size-24"] as const;

const BLOCK = "w-full max-w-[300px] justify-self-center";

export function AuthLayout({ title, subtitle, error = "", children }: {
  title: string;
  subtitle?: string;
  /** The screen's error line; empty shows none. */
  error?: string;
  children: ReactNode;
}) {
  return (
    <div className="flex h-full w-full overflow-hidden bg-background">
      <AuthBackground
        orbSizes={BRAND_ORBS}
        className="flex w-[260px] shrink-0 flex-col items-center justify-center"
      >
        <BrandLogo size="brand" />
        <p className="absolute bottom-5 z-10 text-xs text-slate-600">Your privacy, protected.</p>
      </AuthBackground>
      <div aria-hidden className="w-px shrink-0 bg-border" />
      {/* The block sits in the middle row, centred by two equal free rows.
          The error line lives in the free row above the title, so it takes
          no room from the form: nothing moves when it appears, and a second
          click lands where the first did. A long text scrolls inside the
          line once the row is full. The column scrolls only when the window
          is too short for the block. */}
      <div className="grid min-w-0 flex-1 grid-rows-[minmax(4rem,1fr)_auto_minmax(4rem,1fr)] overflow-y-auto px-8">
        <div className={`${BLOCK} flex min-h-0 flex-col justify-end pt-3 pb-4`}>
          <ErrorLine text={error} />
        </div>
        <div className={BLOCK}>
          <header className="mb-5">
            <h1 className="text-xl font-semibold tracking-tight text-foreground">{title}</h1>
            {subtitle !== undefined && <p className="mt-1 text-sm break-words text-muted-foreground">{subtitle}</p>}
          </header>
          {children}
        </div>
      </div>
    </div>
  );
}
