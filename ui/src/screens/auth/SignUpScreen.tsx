// Sign-up (view "signup"): creates the account, after which the backend
// mails a code to confirm the address.

import { useState } from "react";
import { bridge } from "../../bridge/commands";
import { AuthLayout } from "../../components/auth/AuthLayout";
import { GoogleButton, LinkLine, OrSeparator, PrimaryButton, TextField } from "../../components/auth/controls";
import { googleSignIn, useCommandAction, type AccountScreenProps } from "./support";
import { checkSignUp } from "./validation";

export function SignUpScreen({ onNavigate, onLoginSuccess }: AccountScreenProps) {
  // The name is only shown back to the user: no command takes it.
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const { busy, error, setError, start } = useCommandAction();

  const signUp = () => {
    const checked = checkSignUp(email, password, confirm);
    if (!checked.ok) return setError(checked.error);
    const { username, password: pw, confirmPassword } = checked.value;
    start(async () => {
      await bridge.signUp(username, pw, confirmPassword);
      onNavigate("otp", { email: username, otpContext: "sign_up" });
    });
  };

  return (
    <AuthLayout title="Create account" subtitle="Get started with Velk for free" error={error}>
      <div className="flex flex-col gap-2.5">
        <TextField id="signup-name" label="Full Name" type="text" autoComplete="name" placeholder="Jane Doe"
          value={name} onValue={setName} disabled={busy} autoFocus />
        <TextField id="signup-email" label="Email" type="email" autoComplete="email" placeholder="you@example.com"
          value={email} onValue={setEmail} disabled={busy} />
        <TextField id="signup-password" label="Password" type="password" autoComplete="new-password" placeholder="••••••••"
          value={password} onValue={setPassword} disabled={busy} />
        <TextField id="signup-confirm" label="Confirm Password" type="password" autoComplete="new-password"
          placeholder="••••••••" value={confirm} onValue={setConfirm} onEnter={signUp} disabled={busy} />
        <PrimaryButton label="Create Account" busyLabel="Creating account…" busy={busy} onClick={signUp} />
        <OrSeparator />
        <GoogleButton label="Sign up with Google" busy={busy} onClick={() => start(googleSignIn(onLoginSuccess))} />
        <LinkLine className="mt-1" lead="Already have an account?" link="Sign in" onClick={() => onNavigate("login")} />
      </div>
    </AuthLayout>
  );
}
