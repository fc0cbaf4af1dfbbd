// Splash screen: fills the window while the page shell decides which view to
// show. No state and no timer; it stays until another view replaces it.

import { AuthBackground } from "../components/AuthBackground";
import { BrandLogo } from "../components/BrandLogo";

const SPLASH_ORBS = ["size-56", "size-40", "size-32"] as const;

export function SplashScreen() {
  return (
    <AuthBackground
      orbSizes={SPLASH_ORBS}
      className="flex h-full w-full flex-col items-center justify-center"
    >
      <BrandLogo size="splash" />

      <div data-part="dots" aria-hidden className="absolute bottom-16 z-10 flex gap-2">
        <span className="splash-dot-1 size-1.5 rounded-full bg-indigo-400" />
        <span className="splash-dot-2 size-1.5 rounded-full bg-indigo-400" />
        <span className="splash-dot-3 size-1.5 rounded-full bg-indigo-400" />
      </div>
      <p data-part="status" className="absolute bottom-10 z-10 text-[11px] text-slate-500">
        Preparing secure connection…
      </p>
    </AuthBackground>
  );
}
