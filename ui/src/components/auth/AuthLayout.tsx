// The frame of every first-run and account screen: the brand panel at the
// left, a thin divider, and the form column with the screen's title.

import type { ReactNode } from "react";
import { AuthBackground } from "../AuthBackground";
import { BrandLogo } from "../BrandLogo";

const BRAND_ORBS = ["size-40", "size-28", "size-24"] as const;

export function AuthLayout({ title, subtitle, children }: {
  title: string;
  subtitle?: string;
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
      {/* Scrolls only when a long error text would not fit otherwise. */}
      <div className="flex min-w-0 flex-1 flex-col items-center overflow-y-auto p-8">
        <div className="my-auto w-full max-w-[300px]">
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
