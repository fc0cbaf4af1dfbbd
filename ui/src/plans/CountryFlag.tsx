// The flag of a country code from the flag package, or a globe when the code
// has no flag.

import * as Flags from "country-flag-icons/react/3x2";
import { Globe } from "lucide-react";
import type { ComponentType, SVGProps } from "react";
import { flagCode } from "./flags";

const FLAGS = Flags as unknown as Record<string, ComponentType<SVGProps<SVGSVGElement> & { title?: string }>>;

export function CountryFlag({ code }: { code: string | null | undefined }) {
  const normal = flagCode(code);
  const Flag = normal ? FLAGS[normal] : undefined;
  if (!normal || !Flag) {
    return <Globe data-flag="none" aria-hidden className="size-5 shrink-0 text-muted-foreground" />;
  }
  return (
    <span data-flag={normal} title={normal} className="inline-flex h-5 w-8 shrink-0 overflow-hidden rounded-[2px] ring-1 ring-black/10">
      <Flag aria-hidden className="h-full w-full" preserveAspectRatio="xMidYMid slice" />
    </span>
  );
}
