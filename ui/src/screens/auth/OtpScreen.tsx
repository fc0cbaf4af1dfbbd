// Code entry (view "otp"): the four-character code mailed for a sign-up or
// a password reset.

import { OTPInput, type SlotProps } from "input-otp";
import { useState } from "react";
import { bridge } from "../../bridge/commands";
import type { LoginResult } from "../../bridge/types";
import { AuthLayout } from "../../components/auth/AuthLayout";
import { LinkButton, LinkLine, PrimaryButton } from "../../components/auth/controls";
import type { NavigateFn } from "../../app/screen-props";
import { showingFailure, useCommandAction } from "./support";
import { OTP_LENGTH, otpBackView, otpContextOf, otpOutcome, otpSubtitle } from "./validation";

function CodeBox({ slot, index }: { slot: SlotProps; index: number }) {
  const first = index === 0;
  const last = index === OTP_LENGTH - 1;
  return (
    <div
      data-part="code-box"
      data-active={slot.isActive}
      className={
        `relative flex size-12 items-center justify-center border-y border-r border-input text-base text-foreground ` +
        `${first ? "rounded-l-lg border-l" : ""} ${last ? "rounded-r-lg" : ""} ` +
        `${slot.isActive ? "z-10 border-ring ring-[3px] ring-ring/50" : ""}`
      }
    >
      {slot.char}
      {slot.hasFakeCaret && (
        <div aria-hidden className="pointer-events-none absolute inset-0 flex items-center justify-center">
          <div className="h-4 w-px animate-caret-blink bg-foreground" />
        </div>
      )}
    </div>
  );
}

export function OtpScreen({ email, otpContext, onNavigate, onLoginSuccess, onSignInRequired }: {
  email: string;
  otpContext: string | undefined;
  onNavigate: NavigateFn;
  onLoginSuccess: (loginData: LoginResult) => void;
  /** A confirmed account whose automatic sign-in did not complete. */
  onSignInRequired: (email: string) => void;
}) {
  const context = otpContextOf(otpContext);
  const [code, setCode] = useState("");
  const { busy, error, setError, start } = useCommandAction();

  const verify = () =>
    start(async () => {
      const outcome = otpOutcome(await bridge.verifyOtp(email, code, context), context, email);
      if (outcome.next === "signed-in") onLoginSuccess(outcome.loginData);
      else if (outcome.next === "sign-in") onSignInRequired(outcome.email);
      else onNavigate("reset-password", { email: outcome.email });
    });

  // Independent of the busy flag: a new code can be asked for at any time.
  const resend = async () => {
    setError("");
    await showingFailure(setError, async () => {
      await bridge.resendOtp(email, context);
      setCode("");
    });
  };

  return (
    <AuthLayout title="Verify your email" subtitle={otpSubtitle(email)} error={error}>
      <div className="flex flex-col gap-6">
        <div className="mt-2 flex justify-center">
          <OTPInput
            id="otp-code"
            aria-label="Verification code"
            maxLength={OTP_LENGTH}
            value={code}
            onChange={setCode}
            autoFocus
            // No room made for a password manager's badge: the field keeps
            // its size from the first frame on (a one-time code needs none).
            pushPasswordManagerStrategy="none"
            containerClassName="flex items-center"
            render={({ slots }) => (
              <div className="flex items-center">
                {slots.map((slot, i) => (
                  <CodeBox key={i} slot={slot} index={i} />
                ))}
              </div>
            )}
          />
        </div>
        <PrimaryButton
          large
          label="Verify Code"
          busyLabel="Verifying…"
          busy={busy}
          disabled={code.length < OTP_LENGTH}
          onClick={verify}
        />
        <LinkLine lead="Didn't receive the code?" link="Resend" onClick={() => void resend()} />
        <LinkButton className="w-full text-center" onClick={() => onNavigate(otpBackView(context))}>
          ← Back
        </LinkButton>
      </div>
    </AuthLayout>
  );
}
