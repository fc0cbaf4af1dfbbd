// The floating logo group of the splash screen and the brand panel: the
// application icon in a glass circle with a pulsing glow, the name and the
// tagline. The splash draws it larger than the brand panel.

import velkIcon from "../assets/VelkIcon.png";

const SIZES = {
  splash: { group: "gap-5", circle: "size-28", icon: "size-20", name: "text-4xl", tagline: "mt-2" },
  brand: { group: "gap-4", circle: "size-20", icon: "size-14", name: "text-3xl", tagline: "mt-1.5" },
} as const;

export function BrandLogo({ size }: { size: keyof typeof SIZES }) {
  const s = SIZES[size];
  // The splash is the page's only heading; beside a form the form's title is.
  const Name = size === "splash" ? "h1" : "p";
  return (
    <div className={`auth-logo-float relative z-10 flex flex-col items-center ${s.group}`}>
      <div
        data-part="logo"
        className={`relative flex items-center justify-center rounded-full border border-white/10 bg-white/5 backdrop-blur-sm ${s.circle}`}
      >
        <div aria-hidden className="auth-logo-glow absolute inset-0 rounded-full bg-indigo-500/30 blur-xl" />
        <img
          src={velkIcon}
          alt="Velk"
          className={`relative object-contain drop-shadow-[0_25px_25px_rgb(0_0_0/0.15)] ${s.icon}`}
        />
      </div>
      <div className="flex flex-col items-center text-center">
        <Name className={`font-bold tracking-tight text-white ${s.name}`}>Velk</Name>
        <p data-part="tagline" className={`text-xs font-medium tracking-widest text-indigo-300 uppercase ${s.tagline}`}>
          Secure · Private · Free
        </p>
      </div>
    </div>
  );
}
