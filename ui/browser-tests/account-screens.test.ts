// The account screens in the built page with a fake native side: sign-in
// refused and failing, the whole sign-up flow, the password reset flow, and
// the rules every screen keeps (labels, first-field focus, Enter, busy
// states without layout jumps, nothing cut at the window's size, no
// password left anywhere).

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { FakeAnswers } from "./support/fake-native";
import {
  answer, BrowserSession, controlBoxes, layoutProblems, view, waitForView, type OpenedPage,
} from "./support/session";

const session = new BrowserSession();
beforeAll(() => session.start());
afterAll(() => session.stop());

const LOGIN_DATA = {
  userInfo: { userName: "ann@example.com", userType: 3, isExpired: false, daysRemaining: null, expiryDateText: null },
  servers: [
    { vpnServerId: 7, ipId: 70, vpnType: 5, countryName: "Sweden", countryShortCode: "se", serverName: "Stockholm 1", serverCity: "Stockholm", isFree: 1, isGaming: 0, isOnlineStream: 0, priority: 1 },
  ],
};

const PASSWORD = "Tr0ub4dor&3";
const NEW_PASSWORD = "c0rrect-h0rse";

/** Starts on the sign-in screen: an existing store without a session. */
async function atSignIn(answers: FakeAnswers = {}): Promise<OpenedPage> {
  const p = await session.open({
    is_first_run: { value: false },
    secure_store_status: { value: "ok" },
    resolve_base_url: { value: null },
    check_auth: { value: false },
    sync_account: { value: LOGIN_DATA },
    ...answers,
  });
  await waitForView(p.page, "login");
  return p;
}

const argsOf = async (p: OpenedPage, cmd: string) => (await p.calls()).filter((c) => c.cmd === cmd).map((c) => c.args);
const errorLine = (p: OpenedPage) => p.page.locator('[data-part="error"]');
const focusedId = (p: OpenedPage) => p.page.evaluate(() => document.activeElement?.id);

/** Every field has a label that names it, and the first one has the focus. */
// Fills the sign-up form with a valid account and submits it.
async function submitSignUp(p: OpenedPage) {
  await p.page.fill("#signup-email", "ann@example.com");
  await p.page.fill("#signup-password", PASSWORD);
  await p.page.fill("#signup-confirm", PASSWORD);
  await p.page.getByRole("button", { name: "Create Account" }).click();
}

async function expectLabelledFields(p: OpenedPage, ids: string[]) {
  expect(await p.page.$$eval("main input", (els) => els.map((e) => e.id))).toEqual(ids);
  for (const id of ids) {
    const label = await p.page.$eval(`#${id}`, (e) => (e as HTMLInputElement).labels?.[0]?.textContent ?? "");
    expect(label, id).not.toBe("");
  }
  expect(await focusedId(p)).toBe(ids[0]);
}

/** No password the user typed is left in local storage, the address or the console. */
async function expectNoPasswordLeft(p: OpenedPage, passwords: string[]) {
  const storage = await p.page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  for (const pw of passwords) {
    expect(storage).not.toContain(pw);
    expect(p.page.url()).not.toContain(encodeURIComponent(pw));
    expect(p.page.url()).not.toContain(pw);
    for (const line of p.console) expect(line).not.toContain(pw);
  }
}

describe("sign-in", () => {
  it("shows its fields labelled, focuses the e-mail and fits the window", async () => {
    const p = await atSignIn();
    await expectLabelledFields(p, ["login-email", "login-password"]);
    expect(await p.page.getAttribute("#login-password", "placeholder")).toBe("••••••••");
    expect(await p.page.innerText("main")).toContain("Don't have an account? Sign up");
    expect(await layoutProblems(p.page)).toEqual([]);
    await p.screenshot("sign-in");
  });

  it("asks for both values before calling anything", async () => {
    const p = await atSignIn();
    await p.page.fill("#login-email", "   ");
    await p.page.fill("#login-password", "x");
    await p.page.getByRole("button", { name: "Sign In" }).click();
    expect(await errorLine(p).innerText()).toBe("Please enter your email and password.");
    expect(await argsOf(p, "login")).toEqual([]);
  });

  it("shows a refused password as the command's text and keeps what was typed", async () => {
    const p = await atSignIn({ login: { error: "Invalid email or password", delayMs: 1000 } });
    await p.page.fill("#login-email", " ann@example.com ");
    await p.page.fill("#login-password", ` ${PASSWORD} `);
    const before = await controlBoxes(p.page);
    // Enter in the e-mail field signs in just as the button does.
    await p.page.press("#login-email", "Enter");
    await p.page.getByRole("button", { name: "Signing in…" }).waitFor();
    expect(await p.page.getByRole("button", { name: "Signing in…" }).isDisabled()).toBe(true);
    expect(await p.page.getByRole("button", { name: "Opening browser…" }).isDisabled()).toBe(true);
    expect(await p.page.isDisabled("#login-email")).toBe(true);
    expect(await controlBoxes(p.page)).toEqual(before);
    await p.screenshot("sign-in-busy");

    await errorLine(p).waitFor();
    expect(await errorLine(p).innerText()).toBe("Invalid email or password");
    expect(await argsOf(p, "login")).toEqual([{ username: "ann@example.com", password: PASSWORD }]);
    // An e-mail field drops blanks around its value itself.
    expect(await p.page.inputValue("#login-email")).toBe("ann@example.com");
    expect(await p.page.inputValue("#login-password")).toBe(` ${PASSWORD} `);
    expect(await layoutProblems(p.page)).toEqual([]);
    await p.screenshot("sign-in-refused");
    await expectNoPasswordLeft(p, [PASSWORD]);
    expect(p.problems).toEqual([]);
  });

  it("shows a network failure unchanged, however long, without spilling out of the window", async () => {
    const failure =
      "error sending request for url (https://backend.invalid/v1/app/login): client error (Connect): tcp connect error: " +
      "Connection refused (os error 111) — the service could not be reached after trying every known address of the backend";
    const p = await atSignIn({ login: { error: failure } });
    await p.page.fill("#login-email", "ann@example.com");
    await p.page.fill("#login-password", PASSWORD);
    await p.page.press("#login-password", "Enter");
    await errorLine(p).waitFor();
    expect(await errorLine(p).innerText()).toBe(failure);
    expect(await layoutProblems(p.page)).toEqual([]);
    await p.screenshot("sign-in-network-failure");
    // The user can try again at once.
    await answer(p.page, "login", { value: LOGIN_DATA });
    await p.page.getByRole("button", { name: "Sign In" }).click();
    await waitForView(p.page, "dashboard");
    await expectNoPasswordLeft(p, [PASSWORD]);
  });

  it("a sign-in still running when the user leaves completes into the dashboard", async () => {
    const p = await atSignIn({ login: { value: LOGIN_DATA, delayMs: 500 } });
    await p.page.fill("#login-email", "ann@example.com");
    await p.page.fill("#login-password", PASSWORD);
    await p.page.getByRole("button", { name: "Sign In" }).click();
    await p.page.getByRole("button", { name: "Sign up" }).click();
    expect(await view(p.page)).toBe("signup");
    await waitForView(p.page, "dashboard");
  });

  it("a double click sends one sign-in", async () => {
    const p = await atSignIn({ login: { error: "Invalid email or password", delayMs: 300 } });
    await p.page.fill("#login-email", "ann@example.com");
    await p.page.fill("#login-password", PASSWORD);
    // Both clicks land before the page has redrawn the button as disabled.
    await p.page.evaluate(() => {
      const button = [...document.querySelectorAll("button")].find((b) => b.textContent === "Sign In")!;
      button.click();
      button.click();
    });
    await errorLine(p).waitFor();
    expect(await argsOf(p, "login")).toHaveLength(1);
  });

  it("shows a failed Google sign-in in the error line", async () => {
    const p = await atSignIn({ google_login: { error: "Sign-in timed out — close the browser tab and try again.", delayMs: 300 } });
    await p.page.fill("#login-email", "ann@example.com");
    await p.page.getByRole("button", { name: "Continue with Google" }).click();
    await p.page.getByRole("button", { name: "Opening browser…" }).waitFor();
    expect(await p.page.getByRole("button", { name: "Signing in…" }).isDisabled()).toBe(true);
    await errorLine(p).waitFor();
    expect(await errorLine(p).innerText()).toBe("Sign-in timed out — close the browser tab and try again.");
    expect(await p.page.inputValue("#login-email")).toBe("ann@example.com");
  });
});

describe("sign-up flow", () => {
  it("creates the account, confirms the code and reaches the dashboard", async () => {
    const p = await atSignIn({
      sign_up: { value: "ok", delayMs: 1000 },
      verify_otp: [{ error: "Invalid or expired code", delayMs: 300 }, { value: { isLoginSuccess: true, loginData: LOGIN_DATA } }],
      resend_otp: { value: null },
    });
    await p.page.getByRole("button", { name: "Sign up" }).click();
    await waitForView(p.page, "signup");
    await expectLabelledFields(p, ["signup-name", "signup-email", "signup-password", "signup-confirm"]);
    expect(await layoutProblems(p.page)).toEqual([]);
    await p.screenshot("sign-up");

    await p.page.fill("#signup-name", "Ann Example");
    await p.page.fill("#signup-email", "  ann@example.com ");
    await p.page.fill("#signup-password", `${PASSWORD} `);
    await p.page.fill("#signup-confirm", PASSWORD);
    // Enter acts only in the confirmation field.
    await p.page.press("#signup-email", "Enter");
    await p.page.press("#signup-password", "Enter");
    expect(await errorLine(p).count()).toBe(0);
    await p.page.press("#signup-confirm", "Enter");
    expect(await errorLine(p).innerText()).toBe("Passwords do not match.");
    expect(await layoutProblems(p.page)).toEqual([]);
    await p.screenshot("sign-up-error");
    expect(await argsOf(p, "sign_up")).toEqual([]);

    await p.page.fill("#signup-confirm", `${PASSWORD} `);
    await p.page.getByRole("button", { name: "Create Account" }).click();
    await p.page.getByRole("button", { name: "Creating account…" }).waitFor();
    expect(await p.page.getByRole("button", { name: "Opening browser…" }).isDisabled()).toBe(true);
    await p.screenshot("sign-up-busy");
    await waitForView(p.page, "otp");
    // The name goes nowhere; the address and passwords are sent trimmed.
    expect(await argsOf(p, "sign_up")).toEqual([{ username: "ann@example.com", password: PASSWORD, confirmPassword: PASSWORD }]);

    expect(await p.page.innerText("main header h1")).toBe("Verify your email");
    expect(await p.page.innerText("main header p")).toBe("Enter the 4-digit code sent to ann@example.com");
    expect(await focusedId(p)).toBe("otp-code");
    const verify = p.page.getByRole("button", { name: "Verify Code" });
    await p.page.keyboard.type("123");
    expect(await verify.isDisabled()).toBe(true);
    await p.page.keyboard.type("4");
    expect(await p.page.inputValue("#otp-code")).toBe("1234");
    expect(await verify.isDisabled()).toBe(false);
    await p.page.keyboard.press("Enter");
    expect(await argsOf(p, "verify_otp")).toEqual([]);
    expect(await layoutProblems(p.page)).toEqual([]);
    await p.screenshot("code-entry");

    await verify.click();
    await p.page.getByRole("button", { name: "Verifying…" }).waitFor();
    await errorLine(p).waitFor();
    expect(await errorLine(p).innerText()).toBe("Invalid or expired code");
    expect(await p.page.inputValue("#otp-code")).toBe("1234");
    await p.screenshot("code-entry-error");

    await p.page.getByRole("button", { name: "Resend" }).click();
    await errorLine(p).waitFor({ state: "detached" });
    expect(await p.page.inputValue("#otp-code")).toBe("");
    expect(await argsOf(p, "resend_otp")).toEqual([{ username: "ann@example.com", otpContext: "sign_up" }]);

    await p.page.fill("#otp-code", "4321");
    await verify.click();
    await waitForView(p.page, "dashboard");
    expect(await argsOf(p, "verify_otp")).toEqual([
      { username: "ann@example.com", token: "1234", otpContext: "sign_up" },
      { username: "ann@example.com", token: "4321", otpContext: "sign_up" },
    ]);
    await expectNoPasswordLeft(p, [PASSWORD]);
    expect(p.problems).toEqual([]);
  });

  it("a confirmed account whose sign-in did not complete goes to sign-in with the address filled in", async () => {
    const p = await atSignIn({
      sign_up: { value: "ok" },
      verify_otp: { value: { isLoginSuccess: false, loginData: null } },
      login: { value: LOGIN_DATA },
    });
    await p.page.getByRole("button", { name: "Sign up" }).click();
    await submitSignUp(p);
    await waitForView(p.page, "otp");
    await p.page.fill("#otp-code", "1234");
    await p.page.getByRole("button", { name: "Verify Code" }).click();
    await waitForView(p.page, "login");
    expect(await p.page.inputValue("#login-email")).toBe("ann@example.com");
    expect(await p.page.inputValue("#login-password")).toBe("");
    expect(await focusedId(p)).toBe("login-password");
    await p.screenshot("sign-in-after-sign-up");
    // Only this one visit is filled in.
    await p.page.getByRole("button", { name: "Sign up" }).click();
    await p.page.getByRole("button", { name: "Sign in" }).click();
    expect(await p.page.inputValue("#login-email")).toBe("");
  });

  it("asks for every field, and Back from the code returns to an empty sign-up screen", async () => {
    const p = await atSignIn({ sign_up: { value: "ok" } });
    await p.page.getByRole("button", { name: "Sign up" }).click();
    await p.page.getByRole("button", { name: "Create Account" }).click();
    expect(await errorLine(p).innerText()).toBe("Please fill in all fields.");
    await submitSignUp(p);
    await waitForView(p.page, "otp");
    await p.page.getByRole("button", { name: "← Back" }).click();
    await waitForView(p.page, "signup");
    expect(await p.page.inputValue("#signup-email")).toBe("");
    expect(await errorLine(p).count()).toBe(0);
  });
});

describe("password reset flow", () => {
  it("requests a code, verifies it, sets the new password and returns to an empty sign-in", async () => {
    const p = await atSignIn({
      forgot_password: { value: null, delayMs: 300 },
      verify_otp: { value: { isLoginSuccess: false, loginData: null } },
      reset_password: [{ error: "Password too short", delayMs: 300 }, { value: null }],
    });
    await p.page.getByRole("button", { name: "Forgot password?" }).click();
    await waitForView(p.page, "forgot-password");
    await expectLabelledFields(p, ["forgot-email"]);
    expect(await layoutProblems(p.page)).toEqual([]);
    await p.screenshot("forgot-password");

    await p.page.press("#forgot-email", "Enter");
    expect(await errorLine(p).innerText()).toBe("Please enter your email address.");
    await p.page.fill("#forgot-email", "  ann@example.com  ");
    await p.page.press("#forgot-email", "Enter");
    await p.page.getByRole("button", { name: "Sending…" }).waitFor();
    expect(await p.page.isDisabled("#forgot-email")).toBe(true);
    await waitForView(p.page, "otp");
    expect(await argsOf(p, "forgot_password")).toEqual([{ username: "ann@example.com" }]);
    expect(await p.page.innerText("main header p")).toBe("Enter the 4-digit code sent to ann@example.com");

    // Back returns to an empty forgot-password screen, and on again.
    await p.page.getByRole("button", { name: "← Back" }).click();
    await waitForView(p.page, "forgot-password");
    expect(await p.page.inputValue("#forgot-email")).toBe("");
    await p.page.fill("#forgot-email", "ann@example.com");
    await p.page.getByRole("button", { name: "Send Reset Code" }).click();
    await waitForView(p.page, "otp");

    // Characters beyond the fourth are dropped; nothing is filtered.
    await p.page.fill("#otp-code", "9876543");
    expect(await p.page.inputValue("#otp-code")).toBe("9876");
    await p.page.getByRole("button", { name: "Verify Code" }).click();
    await waitForView(p.page, "reset-password");
    expect(await argsOf(p, "verify_otp")).toEqual([{ username: "ann@example.com", token: "9876", otpContext: "forgot_pass" }]);
    await expectLabelledFields(p, ["reset-password", "reset-confirm"]);
    expect(await layoutProblems(p.page)).toEqual([]);
    await p.screenshot("new-password");

    await p.page.fill("#reset-password", NEW_PASSWORD);
    await p.page.press("#reset-password", "Enter");
    expect(await errorLine(p).count()).toBe(0);
    await p.page.press("#reset-confirm", "Enter");
    expect(await errorLine(p).innerText()).toBe("Passwords do not match.");
    await p.page.fill("#reset-password", ` ${NEW_PASSWORD}`);
    await p.page.fill("#reset-confirm", ` ${NEW_PASSWORD}`);
    await p.page.getByRole("button", { name: "Reset Password" }).click();
    await p.page.getByRole("button", { name: "Resetting…" }).waitFor();
    await errorLine(p).waitFor();
    expect(await errorLine(p).innerText()).toBe("Password too short");
    await p.screenshot("new-password-error");
    await p.page.getByRole("button", { name: "Reset Password" }).click();
    await waitForView(p.page, "login");
    expect(await argsOf(p, "reset_password")).toEqual([
      { username: "ann@example.com", password: NEW_PASSWORD, confirmPassword: NEW_PASSWORD },
      { username: "ann@example.com", password: NEW_PASSWORD, confirmPassword: NEW_PASSWORD },
    ]);
    expect(await p.page.inputValue("#login-email")).toBe("");
    expect(await errorLine(p).count()).toBe(0);
    await expectNoPasswordLeft(p, [NEW_PASSWORD]);
    expect(p.problems).toEqual([]);
  });
});

describe("error banners", () => {
  const LONG_FAILURE =
    "error sending request for url (https://backend.invalid/v1/app/sign-up): client error (Connect): tcp connect error: " +
    "Connection refused (os error 111)";

  /** Opens a screen and answers the step that makes its banner appear. */
  const screens: [string, FakeAnswers, (p: OpenedPage) => Promise<void>, (p: OpenedPage) => Promise<void>][] = [
    ["sign-in", { login: { error: "Invalid email or password" } }, async () => {}, async (p) => {
      await p.page.fill("#login-email", "ann@example.com");
      await p.page.fill("#login-password", PASSWORD);
      await p.page.getByRole("button", { name: "Sign In" }).click();
    }],
    ["sign-up", { sign_up: { error: LONG_FAILURE } }, async (p) => {
      await p.page.getByRole("button", { name: "Sign up" }).click();
      await waitForView(p.page, "signup");
    }, async (p) => {
      await submitSignUp(p);
    }],
    ["code-entry", { sign_up: { value: "ok" }, verify_otp: { error: "Invalid or expired code" } }, async (p) => {
      await p.page.getByRole("button", { name: "Sign up" }).click();
      await submitSignUp(p);
      await waitForView(p.page, "otp");
      await p.page.fill("#otp-code", "1234");
    }, async (p) => {
      await p.page.getByRole("button", { name: "Verify Code" }).click();
    }],
    ["forgot-password", {}, async (p) => {
      await p.page.getByRole("button", { name: "Forgot password?" }).click();
      await waitForView(p.page, "forgot-password");
    }, async (p) => {
      await p.page.getByRole("button", { name: "Send Reset Code" }).click();
    }],
    ["new-password", { forgot_password: { value: null }, verify_otp: { value: { isLoginSuccess: false, loginData: null } } }, async (p) => {
      await p.page.getByRole("button", { name: "Forgot password?" }).click();
      await p.page.fill("#forgot-email", "ann@example.com");
      await p.page.getByRole("button", { name: "Send Reset Code" }).click();
      await waitForView(p.page, "otp");
      await p.page.fill("#otp-code", "1234");
      await p.page.getByRole("button", { name: "Verify Code" }).click();
      await waitForView(p.page, "reset-password");
    }, async (p) => {
      await p.page.getByRole("button", { name: "Reset Password" }).click();
    }],
  ];

  it.each(screens)("the %s screen's banner takes no room from its form", async (name, answers, reach, fail) => {
    const p = await atSignIn(answers);
    await reach(p);
    const before = await controlBoxes(p.page);
    await fail(p);
    await errorLine(p).waitFor();
    expect(await controlBoxes(p.page)).toEqual(before);
    // Every field and button can still be clicked where it was: the banner lies over none of them.
    const banner = (await errorLine(p).boundingBox())!;
    for (const [x, y, w, h] of before) {
      const apart = banner.y + banner.height <= y! || banner.y >= y! + h! || banner.x + banner.width <= x! || banner.x >= x! + w!;
      expect(apart, `banner over the control at ${x},${y}`).toBe(true);
    }
    expect(await layoutProblems(p.page)).toEqual([]);
    await p.screenshot(`${name}-banner`);
    expect(p.problems).toEqual([]);
  });
});

describe("other window sizes", () => {
  it.each([
    [1024, 768],
    [800, 520],
  ])("the sign-up screen with an error stays whole at %i x %i", async (width, height) => {
    const p = await session.open(
      { is_first_run: { value: false }, secure_store_status: { value: "ok" }, resolve_base_url: { value: null }, check_auth: { value: false } },
      { width, height },
    );
    await waitForView(p.page, "login");
    await p.page.getByRole("button", { name: "Sign up" }).click();
    await p.page.getByRole("button", { name: "Create Account" }).click();
    await errorLine(p).waitFor();
    const problems = await layoutProblems(p.page);
    // Short windows scroll the form column instead of cutting it.
    expect(problems.filter((x) => !x.includes("needs scrolling"))).toEqual([]);
    await p.screenshot(`sign-up-error-${width}x${height}`);
  });
});
