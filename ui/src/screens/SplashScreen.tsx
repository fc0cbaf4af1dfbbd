// Splash screen: fills the window while the page shell decides which view to
// show. No state and no timer; it stays until another view replaces it.

import velkIcon from "../assets/VelkIcon.png";
import { AuthBackground } from "../components/AuthBackground";

const SPLASH_ORBS = ["size-56", "size-40", "size-32"] as const;

export function SplashScreen() {
  return (
    <AuthBackground
      orbSizes={SPLASH_ORBS}
      className="flex h-full w-full flex-col items-center justify-center"
    >
      <div className="auth-logo-float relative z-10 flex flex-col items-center gap-5">
        <div
          data-part="logo"
          className="relative flex size-28 items-center justify-center rounded-full border border-white/10 bg-white/5 backdrop-blur-sm"
        >
          <div aria-hidden className="auth-logo-glow absolute inset-0 rounded-full bg-indigo-500/30 blur-xl" />
          <img
            src={velkIcon}
            alt="Velk"
            className="relative size-20 object-contain drop-shadow-[0_25px_25px_rgb(0_0_0/0.15)]"
          />
        </div>
        <div className="flex flex-col items-center text-center">
          <h1 className="text-4xl font-bold tracking-tight text-white">Velk</h1>
          <p data-part="tagline" className="mt-2 text-xs font-medium tracking-widest text-indigo-300 uppercase">
            Secure · Private · Free
          </p>
        </div>
      </div>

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
