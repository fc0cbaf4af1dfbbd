import { describe, expect, it } from "vitest";
import type { LoginResult } from "../../bridge/types";
import {
  checkForgotPassword, checkNewPassword, checkSignIn, checkSignUp, otpBackView, otpContextOf, otpOutcome, otpSubtitle,
} from "./validation";

const refused = (error: string) => ({ ok: false, error });
const sent = <T>(value: T) => ({ ok: true, value });

describe("sign-in", () => {
  it.each<[string, string, string, object]>([
    ["both empty", "", "", refused("Please enter your email and password.")],
    ["e-mail of blanks only", "   ", "secret", refused("Please enter your email and password.")],
    ["password of blanks only", "a@b.io", " \t ", refused("Please enter your email and password.")],
    ["blanks around both are not sent", "  a@b.io ", " secret ", sent({ username: "a@b.io", password: "secret" })],
    ["inner blanks stay", "a@b.io", "se cret", sent({ username: "a@b.io", password: "se cret" })],
  ])("%s", (_name, email, password, expected) => {
    expect(checkSignIn(email, password)).toEqual(expected);
  });
});

describe("sign-up", () => {
  const fill = "Please fill in all fields.";
  const mismatch = "Passwords do not match.";
  it.each<[string, string, string, string, object]>([
    ["nothing typed", "", "", "", refused(fill)],
    ["no e-mail", " ", "pw", "pw", refused(fill)],
    ["no password", "a@b.io", "", "pw", refused(fill)],
    ["no confirmation", "a@b.io", "pw", "  ", refused(fill)],
    ["different passwords", "a@b.io", "pw1", "pw2", refused(mismatch)],
    ["a trailing blank on one side only", "a@b.io", "pw ", "pw", refused(mismatch)],
    [
      "identical with a trailing blank: accepted and sent trimmed",
      " a@b.io ", "pw ", "pw ", sent({ username: "a@b.io", password: "pw", confirmPassword: "pw" }),
    ],
  ])("%s", (_name, email, password, confirm, expected) => {
    expect(checkSignUp(email, password, confirm)).toEqual(expected);
  });
});

describe("forgot password", () => {
  it.each<[string, string, object]>([
    ["empty", "", refused("Please enter your email address.")],
    ["blanks only", "   ", refused("Please enter your email address.")],
    ["blanks around are not sent", "  a@b.io  ", sent({ username: "a@b.io" })],
  ])("%s", (_name, email, expected) => {
    expect(checkForgotPassword(email)).toEqual(expected);
  });
});

describe("new password", () => {
  it.each<[string, string, string, object]>([
    ["empty", "", "", refused("Please enter a new password.")],
    ["blanks only", "  ", "  ", refused("Please enter a new password.")],
    ["empty confirmation", "secret", "", refused("Passwords do not match.")],
    ["different", "secret", "Secret", refused("Passwords do not match.")],
    ["identical with a leading blank: sent trimmed", " secret", " secret", sent({ password: "secret", confirmPassword: "secret" })],
  ])("%s", (_name, password, confirm, expected) => {
    expect(checkNewPassword(password, confirm)).toEqual(expected);
  });
});

describe("code entry", () => {
  const loginData: LoginResult = {
    userInfo: { userName: "a@b.io", userType: 3, isExpired: false, daysRemaining: null, expiryDateText: null },
    servers: [],
  };

  it.each([
    ["sign_up", "sign_up"],
    ["forgot_pass", "forgot_pass"],
    [undefined, "sign_up"],
    ["something else", "sign_up"],
  ])("context %s is taken as %s", (given, expected) => {
    expect(otpContextOf(given)).toBe(expected);
  });

  it("subtitle names the address, or your email", () => {
    expect(otpSubtitle("a@b.io")).toBe("Enter the 4-digit code sent to a@b.io");
    expect(otpSubtitle("")).toBe("Enter the 4-digit code sent to your email");
  });

  it("back leads to the screen the code came from", () => {
    expect(otpBackView("forgot_pass")).toBe("forgot-password");
    expect(otpBackView("sign_up")).toBe("signup");
  });

  it.each<[string, Parameters<typeof otpOutcome>[0], "sign_up" | "forgot_pass", object]>([
    ["a sign-up with its sign-in done", { isLoginSuccess: true, loginData }, "sign_up", { next: "signed-in", loginData }],
    ["a sign-up whose sign-in failed", { isLoginSuccess: false, loginData: null }, "sign_up", { next: "sign-in", email: "a@b.io" }],
    ["a sign-up answering success without data", { isLoginSuccess: true, loginData: null }, "sign_up", { next: "sign-in", email: "a@b.io" }],
    ["a sign-up answering nothing", null, "sign_up", { next: "sign-in", email: "a@b.io" }],
    ["a reset code", { isLoginSuccess: false, loginData: null }, "forgot_pass", { next: "reset-password", email: "a@b.io" }],
    ["a reset code with login data", { isLoginSuccess: true, loginData }, "forgot_pass", { next: "signed-in", loginData }],
  ])("%s", (_name, result, context, expected) => {
    expect(otpOutcome(result, context, "a@b.io")).toEqual(expected);
  });
});
