// New password (view "reset-password"): sets the password for the address
// whose reset code was just verified.

import { useState } from "react";
import { bridge } from "../../bridge/commands";
import { AuthLayout } from "../../components/auth/AuthLayout";
import { PrimaryButton, TextField } from "../../components/auth/controls";
import type { NavigateFn } from "../../app/screen-props";
import { BackToSignIn } from "./ForgotPasswordScreen";
import { useCommandAction } from "./support";
import { checkNewPassword } from "./validation";

export function ResetPasswordScreen({ email, onNavigate }: { email: string; onNavigate: NavigateFn }) {
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const { busy, error, setError, start } = useCommandAction();

  const reset = () => {
    const checked = checkNewPassword(password, confirm);
    if (!checked.ok) return setError(checked.error);
    const { password: pw, confirmPassword } = checked.value;
    start(async () => {
      await bridge.resetPassword(email, pw, confirmPassword);
      onNavigate("login");
    });
  };

  return (
    <AuthLayout title="New password" subtitle="Choose a strong new password for your account" error={error}>
      <div className="flex flex-col gap-4">
        <TextField id="reset-password" label="New Password" type="password" autoComplete="new-password"
          placeholder="••••••••" value={password} onValue={setPassword} disabled={busy} autoFocus />
        <TextField id="reset-confirm" label="Confirm Password" type="password" autoComplete="new-password"
          placeholder="••••••••" value={confirm} onValue={setConfirm} onEnter={reset} disabled={busy} />
        <PrimaryButton large label="Reset Password" busyLabel="Resetting…" busy={busy} onClick={reset} />
        <BackToSignIn onNavigate={onNavigate} />
      </div>
    </AuthLayout>
  );
}
