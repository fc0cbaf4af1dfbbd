// The built page with a fake native side: the start-up sequence, the welcome
// screen and the secure-storage dialog with and without a keyring, the
// session restored from the store, and the close confirmation.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { answer, BrowserSession, layoutProblems, requestClose, view, waitForView } from "./support/session";

const session = new BrowserSession();
beforeAll(() => session.start());
afterAll(() => session.stop());

const LOGIN_DATA = {
  userInfo: { userName: "ann@example.com", userType: 2, isExpired: false, daysRemaining: 30, expiryDateText: "1 Feb 2027" },
  servers: [
    { vpnServerId: 1, ipId: 11, vpnType: 1, countryName: "Germany", countryShortCode: "de", serverName: "Frankfurt 1", serverCity: "Frankfurt", isFree: 1, isGaming: 0, isOnlineStream: 0, priority: 1 },
    { vpnServerId: 2, ipId: 22, vpnType: 5, countryName: "Sweden", countryShortCode: "se", serverName: "Stockholm 1", serverCity: "Stockholm", isFree: 1, isGaming: 0, isOnlineStream: 0, priority: 2 },
  ],
};

const FIRST_START = {
  is_first_run: { value: true },
  resolve_base_url: { value: null },
  check_auth: { value: false },
};

describe("first start with a working keyring", () => {
  it("welcomes, then sets up the store and shows the sign-in screen", async () => {
    const p = await session.open({ ...FIRST_START, secure_store_status: { value: "ok", delayMs: 300 } });
    await waitForView(p.page, "welcome");
    expect(await p.page.textContent("h1")).toBe("Welcome to Velk");
    await expect(p.page.getByText("Let's set up secure storage").isVisible()).resolves.toBe(true);
    expect(await p.page.innerText("main")).toContain("The encryption key is kept in your system keyring.");
    expect(await layoutProblems(p.page)).toEqual([]);
    await p.screenshot("welcome");

    await p.page.getByRole("button", { name: "Get Started" }).click();
    // The splash is shown at once while the store check runs.
    await waitForView(p.page, "loading");
    await waitForView(p.page, "login");
    expect(await p.commands()).toEqual(["is_first_run", "secure_store_status", "resolve_base_url", "check_auth"]);
    expect(p.problems).toEqual([]);
  });
});

describe("first start without a keyring", () => {
  it("asks over the splash, cannot be dismissed, survives a failed key file and goes on after a good one", async () => {
    const p = await session.open({
      ...FIRST_START,
      secure_store_status: { value: "needs_decision" },
      accept_file_fallback: [{ error: "Permission denied (os error 13)", delayMs: 400 }, { value: null, delayMs: 200 }],
    });
    await waitForView(p.page, "welcome");
    await p.page.getByRole("button", { name: "Get Started" }).click();
    const dialog = p.page.getByRole("alertdialog");
    await dialog.waitFor();
    expect(await view(p.page)).toBe("loading");
    expect(await dialog.innerText()).toContain("Secure storage unavailable");
    expect(await dialog.innerText()).toContain(
      "VelkVPN couldn't reach your system's secure keyring service, which is normally used to protect your saved credentials.",
    );
    expect(await dialog.innerText()).toContain(
      "Recommended: install a keyring service (such as GNOME Keyring or KWallet), then quit and restart VelkVPN.",
    );
    expect(await dialog.innerText()).toContain(
      "If you continue without it, Velk will still encrypt your data, but with weaker protection. Anyone who can read files in your user account may be able to recover your saved credentials.",
    );
    expect(await dialog.evaluate((d) => d.getBoundingClientRect().width)).toBeLessThanOrEqual(448);
    expect(await layoutProblems(p.page)).toEqual([]);
    await p.screenshot("secure-storage-dialog");

    // Neither Escape nor a click outside closes it.
    await p.page.keyboard.press("Escape");
    await p.page.mouse.click(20, 20);
    await p.page.waitForTimeout(200);
    expect(await dialog.isVisible()).toBe(true);

    const quit = dialog.getByRole("button", { name: "Quit" });
    const buttonBoxes = () => dialog.locator("button").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON() as DOMRectInit));
    const before = await buttonBoxes();
    await dialog.getByRole("button", { name: "Continue anyway" }).click();
    const busy = dialog.getByRole("button", { name: "Continuing…" });
    expect(await busy.isDisabled()).toBe(true);
    expect(await quit.isDisabled()).toBe(true);
    expect(await buttonBoxes()).toEqual(before);
    await p.screenshot("secure-storage-dialog-busy");
    // The failed key file leaves the dialog as it was, both buttons usable.
    await dialog.getByRole("button", { name: "Continue anyway" }).waitFor();
    expect(await quit.isDisabled()).toBe(false);
    expect(await dialog.innerText()).not.toContain("Permission denied");

    await dialog.getByRole("button", { name: "Continue anyway" }).click();
    await waitForView(p.page, "login");
    await dialog.waitFor({ state: "detached" });
    expect(await p.commands()).toEqual([
      "is_first_run", "secure_store_status", "accept_file_fallback", "accept_file_fallback", "resolve_base_url", "check_auth",
    ]);
    expect(p.problems).toEqual([]);
  });

  it("quits through quit_app and stays when that fails", async () => {
    const p = await session.open({ is_first_run: { value: false }, secure_store_status: { error: "keyring locked" }, quit_app: { error: "x" } });
    const dialog = p.page.getByRole("alertdialog");
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Quit" }).click();
    await p.page.waitForTimeout(100);
    expect(await p.commands()).toEqual(["is_first_run", "secure_store_status", "quit_app"]);
    expect(await dialog.isVisible()).toBe(true);
  });
});

describe("stored session", () => {
  it("reaches the dashboard and selects the first WireGuard server", async () => {
    const p = await session.open({
      is_first_run: { value: false },
      secure_store_status: { value: "ok" },
      resolve_base_url: { error: "no backend reachable" },
      check_auth: { value: true },
      get_login_data: { value: LOGIN_DATA },
      sync_account: { value: LOGIN_DATA },
    });
    await waitForView(p.page, "dashboard");
    // No sync time stored yet: the daily check syncs at once.
    await p.page.waitForFunction(() => localStorage.getItem("lastServerSyncAt") !== null);
    expect(await p.page.evaluate(() => localStorage.getItem("velk.lastServer.ann@example.com"))).toBe("2-22");
    // The dashboard's own calls (status polls, the public address) interleave
    // with the shell's; the shell's must come in this order.
    const shellCommands = new Set(["is_first_run", "secure_store_status", "resolve_base_url", "check_auth",
      "get_login_data", "sync_account", "accept_file_fallback", "logout"]);
    expect((await p.commands()).filter((c) => shellCommands.has(c))).toEqual([
      "is_first_run", "secure_store_status", "resolve_base_url", "check_auth", "get_login_data", "sync_account",
    ]);
  });

  it("falls back to the sign-in screen when the login data cannot be read", async () => {
    const p = await session.open({
      is_first_run: { value: false },
      secure_store_status: { value: "ok" },
      resolve_base_url: { value: null },
      check_auth: { value: true },
      get_login_data: { error: "Not logged in" },
    });
    await waitForView(p.page, "login");
    expect(await p.page.locator('[data-part="error"]').count()).toBe(0);
  });
});

describe("close request", () => {
  const START = { is_first_run: { value: true } };

  it("asks before quitting a connection, never stacks a second question, and Escape keeps the window", async () => {
    const connected = { state: "connected", bytesRx: 5, bytesTx: 6, connectedSinceMs: 1, error: null, killSwitch: false };
    const p = await session.open({ ...START, vpn_status: { value: connected } });
    await waitForView(p.page, "welcome");
    await requestClose(p.page);
    const dialog = p.page.getByRole("alertdialog");
    await dialog.waitFor();
    expect(await dialog.getByRole("heading").innerText()).toBe("Disconnect and quit Velk?");
    expect(await dialog.innerText()).toContain(
      "Closing the window disconnects the VPN and quits Velk completely. You can reopen the app any time to reconnect.",
    );
    // The cancel button has the focus.
    expect(await p.page.evaluate(() => document.activeElement?.textContent)).toBe("Stay connected");
    expect(await dialog.evaluate((d) => d.getBoundingClientRect().width)).toBeLessThanOrEqual(384);
    await p.screenshot("close-confirmation-connected");

    await requestClose(p.page);
    await requestClose(p.page);
    await p.page.waitForTimeout(200);
    expect(await p.page.getByRole("alertdialog").count()).toBe(1);

    await p.page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(await p.commands()).toEqual(["is_first_run", "vpn_status", "vpn_status", "vpn_status"]);
    expect(await view(p.page)).toBe("welcome");
  });

  it("a click outside does nothing; Cancel closes it", async () => {
    const p = await session.open({ ...START, vpn_status: { error: "service down" } });
    await waitForView(p.page, "welcome");
    await requestClose(p.page);
    const dialog = p.page.getByRole("alertdialog");
    await dialog.waitFor();
    await p.page.mouse.click(10, 590);
    await p.page.waitForTimeout(150);
    expect(await dialog.isVisible()).toBe(true);
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
  });

  it("with vpn_status failing asks 'Quit Velk?', and Quit disconnects before quit_app", async () => {
    const p = await session.open({ ...START, vpn_status: { error: "service down" }, vpn_disconnect: { error: "x" }, quit_app: { value: null } });
    await waitForView(p.page, "welcome");
    await requestClose(p.page);
    const dialog = p.page.getByRole("alertdialog");
    await dialog.waitFor();
    expect(await dialog.getByRole("heading").innerText()).toBe("Quit Velk?");
    expect(await dialog.innerText()).toContain(
      "You're not connected right now. Closing the window quits Velk completely — you can reopen the app any time.",
    );
    expect(await layoutProblems(p.page)).toEqual([]);
    await p.screenshot("close-confirmation-idle");
    await dialog.getByRole("button", { name: "Quit", exact: true }).click();
    await p.page.waitForFunction(() =>
      (window as unknown as { __velkCalls: { cmd: string }[] }).__velkCalls.some((c) => c.cmd === "quit_app"));
    expect(await p.commands()).toEqual(["is_first_run", "vpn_status", "vpn_disconnect", "quit_app"]);
    expect(p.problems).toEqual([]);
  });

  it("also opens over the secure-storage dialog during start-up", async () => {
    const p = await session.open({ is_first_run: { value: false }, secure_store_status: { value: "needs_decision" }, vpn_status: { error: "x" } });
    await p.page.getByRole("alertdialog").waitFor();
    await requestClose(p.page);
    await p.page.getByRole("heading", { name: "Quit Velk?" }).waitFor();
    await answer(p.page, "vpn_status", { error: "y" });
  });
});
