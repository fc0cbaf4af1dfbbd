// Sign-in (view "login"): e-mail and password, or Google.

import { useState } from "react";
import { bridge } from "../../bridge/commands";
import { AuthLayout } from "../../components/auth/AuthLayout";
import {
  GoogleButton, LinkButton, LinkLine, OrSeparator, PrimaryButton, TextField,
} from "../../components/auth/controls";
import { googleSignIn, useCommandAction, type AccountScreenProps } from "./support";
import { checkSignIn } from "./validation";

export function SignInScreen({ onNavigate, onLoginSuccess, initialEmail = "" }: AccountScreenProps & {
  /** Filled in when the user arrives here with an account that still needs signing in. */
  initialEmail?: string;
}) {
  const [email, setEmail] = useState(initialEmail);
  const [password, setPassword] = useState("");
  const { busy, error, setError, start } = useCommandAction();

  const signIn = () => {
    const checked = checkSignIn(email, password);
    if (!checked.ok) return setError(checked.error);
    const { username, password: pw } = checked.value;
    start(async () => onLoginSuccess(await bridge.login(username, pw)));
  };

  return (
    <AuthLayout title="Welcome back" subtitle="Sign in to your Velk account" error={error}>
      <div className="flex flex-col gap-3">
        <TextField
          id="login-email"
          label="Email"
          type="email"
          autoComplete="username"
          placeholder="you@example.com"
          value={email}
          onValue={setEmail}
          onEnter={signIn}
          disabled={busy}
          autoFocus={initialEmail === ""}
        />
        <TextField
          id="login-password"
          label="Password"
          type="password"
          autoComplete="current-password"
          placeholder="••••••••"
          value={password}
          onValue={setPassword}
          onEnter={signIn}
          disabled={busy}
          autoFocus={initialEmail !== ""}
          aside={
            <LinkButton small onClick={() => onNavigate("forgot-password")}>
              Forgot password?
            </LinkButton>
          }
        />
        <PrimaryButton label="Sign In" busyLabel="Signing in…" busy={busy} onClick={signIn} />
        <OrSeparator />
        <GoogleButton label="Continue with Google" busy={busy} onClick={() => start(googleSignIn(onLoginSuccess))} />
        <LinkLine className="mt-1" lead="Don't have an account?" link="Sign up" onClick={() => onNavigate("signup")} />
      </div>
    </AuthLayout>
  );
}
