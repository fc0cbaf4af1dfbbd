// Forgot password (view "forgot-password"): asks for a reset code by mail.

import { useState } from "react";
import { bridge } from "../../bridge/commands";
import { AuthLayout } from "../../components/auth/AuthLayout";
import { LinkButton, PrimaryButton, TextField } from "../../components/auth/controls";
import type { NavigateFn } from "../../app/screen-props";
import { useCommandAction } from "./support";
import { checkForgotPassword } from "./validation";

export function ForgotPasswordScreen({ onNavigate }: { onNavigate: NavigateFn }) {
  const [email, setEmail] = useState("");
  const { busy, error, setError, start } = useCommandAction();

  const requestCode = () => {
    const checked = checkForgotPassword(email);
    if (!checked.ok) return setError(checked.error);
    const { username } = checked.value;
    start(async () => {
      await bridge.forgotPassword(username);
      onNavigate("otp", { email: username, otpContext: "forgot_pass" });
    });
  };

  return (
    <AuthLayout title="Reset your password" subtitle="Enter your email and we'll send you a reset code" error={error}>
      <div className="flex flex-col gap-4">
        <TextField id="forgot-email" label="Email" type="email" autoComplete="email" placeholder="you@example.com"
          value={email} onValue={setEmail} onEnter={requestCode} disabled={busy} autoFocus />
        <PrimaryButton large className="mt-2" label="Send Reset Code" busyLabel="Sending…" busy={busy} onClick={requestCode} />
        <BackToSignIn onNavigate={onNavigate} />
      </div>
    </AuthLayout>
  );
}

export function BackToSignIn({ onNavigate }: { onNavigate: NavigateFn }) {
  return (
    <LinkButton className="mt-1 w-full text-center" onClick={() => onNavigate("login")}>
      ← Back to sign in
    </LinkButton>
  );
}
