// What each account form sends, or the one message that stops it. E-mail
// addresses and passwords are sent trimmed; a password is compared with its
// confirmation as typed, so a stray blank on one side is caught.

import type { LoginResult, OtpResult } from "../../bridge/types";
import type { OtpContext } from "../../bridge/commands";
import type { View } from "../../app/views";

export type Checked<T> = { ok: true; value: T } | { ok: false; error: string };

const refuse = (error: string): Checked<never> => ({ ok: false, error });
const isBlank = (text: string) => text.trim() === "";

export interface Credentials {
  username: string;
  password: string;
}

export interface NewPassword {
  password: string;
  confirmPassword: string;
}

export function checkSignIn(email: string, password: string): Checked<Credentials> {
  if (isBlank(email) || isBlank(password)) return refuse("Please enter your email and password.");
  return { ok: true, value: { username: email.trim(), password: password.trim() } };
}

export function checkSignUp(email: string, password: string, confirm: string): Checked<Credentials & NewPassword> {
  if (isBlank(email) || isBlank(password) || isBlank(confirm)) return refuse("Please fill in all fields.");
  if (password !== confirm) return refuse("Passwords do not match.");
  return {
    ok: true,
    value: { username: email.trim(), password: password.trim(), confirmPassword: confirm.trim() },
  };
}

export function checkForgotPassword(email: string): Checked<{ username: string }> {
  if (isBlank(email)) return refuse("Please enter your email address.");
  return { ok: true, value: { username: email.trim() } };
}

export function checkNewPassword(password: string, confirm: string): Checked<NewPassword> {
  if (isBlank(password)) return refuse("Please enter a new password.");
  if (password !== confirm) return refuse("Passwords do not match.");
  return { ok: true, value: { password: password.trim(), confirmPassword: confirm.trim() } };
}

export const OTP_LENGTH = 4;

/** The context the code belongs to; "sign_up" unless the reset flow said otherwise. */
export const otpContextOf = (given: string | undefined): OtpContext =>
  given === "forgot_pass" ? "forgot_pass" : "sign_up";

export const otpSubtitle = (email: string) => `Enter the 4-digit code sent to ${email === "" ? "your email" : email}`;

export const otpBackView = (context: OtpContext): View => (context === "forgot_pass" ? "forgot-password" : "signup");

export type OtpOutcome =
  | { next: "signed-in"; loginData: LoginResult }
  | { next: "sign-in"; email: string }
  | { next: "reset-password"; email: string };

/**
 * Where a verified code leads. A sign-up code whose automatic sign-in did
 * not complete leaves a working account with the password the user just
 * chose, so the sign-in screen (with the address filled in) is the way on;
 * only the reset flow goes on to a new password.
 */
export function otpOutcome(result: OtpResult | null, context: OtpContext, email: string): OtpOutcome {
  if (result?.isLoginSuccess === true && result.loginData) return { next: "signed-in", loginData: result.loginData };
  return context === "sign_up" ? { next: "sign-in", email } : { next: "reset-password", email };
}
