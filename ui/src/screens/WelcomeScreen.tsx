// Welcome (view "welcome"): shown while no store exists, to explain how the
// account's credentials are kept before the store is set up.

import { KeyRound, Lock, ShieldCheck, type LucideIcon } from "lucide-react";
import type { ReactNode } from "react";
import { AuthLayout } from "../components/auth/AuthLayout";
import { PrimaryButton } from "../components/auth/controls";
import { useBusy } from "../components/auth/use-busy";

function Point({ icon: Icon, children }: { icon: LucideIcon; children: ReactNode }) {
  return (
    <li className="flex gap-2.5">
      <Icon aria-hidden className="mt-0.5 size-4 shrink-0 text-foreground/70" />
      <span className="text-muted-foreground">{children}</span>
    </li>
  );
}

export function WelcomeScreen({ onContinue }: { onContinue: () => Promise<void> }) {
  const [busy, run] = useBusy();
  return (
    <AuthLayout title="Welcome to Velk" subtitle="Let's set up secure storage">
      <div className="flex flex-col gap-3.5">
        <p className="text-sm leading-relaxed text-muted-foreground">
          Velk encrypts your account credentials on this device so they stay protected, even if someone else has
          access to your computer.
        </p>
        <ul className="flex flex-col gap-2.5 text-sm">
          <Point icon={Lock}>Your credentials never leave this device unencrypted.</Point>
          <Point icon={KeyRound}>
            The encryption key is kept in your <strong className="font-bold text-foreground">system keyring</strong>.
          </Point>
          <Point icon={ShieldCheck}>Only Velk can read it — not other apps, not us.</Point>
        </ul>
        <PrimaryButton label="Get Started" busyLabel="Setting up…" busy={busy} onClick={() => void run(onContinue)} />
      </div>
    </AuthLayout>
  );
}
