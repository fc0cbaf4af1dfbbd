import { describe, expect, it } from "vitest";
import type { LoginResult } from "../bridge/types";
import { fakeCommands, type Answer } from "./fake-commands.test-support";
import { continueWithFileKey, runStartup, signOut, type StartupStage } from "./startup";

const LOGIN_DATA: LoginResult = {
  userInfo: { userName: "ann", userType: 2, isExpired: false, daysRemaining: 3, expiryDateText: "1 Jan" },
  servers: [],
};

const ok = (value: unknown): Answer => ({ value });
const fails: Answer = { error: "boom" };

function recorder(answers: Record<string, Answer>) {
  const log: string[] = [];
  const cmds = fakeCommands(answers, log);
  const fx = {
    showView: (view: string) => log.push(`view ${view}`),
    setSecureDialogOpen: (open: boolean) => log.push(open ? "dialog open" : "dialog closed"),
    applyLoginData: (data: LoginResult) => log.push(`apply ${data.userInfo.userName}`),
    clearSession: () => log.push("clear session"),
  };
  return { log, cmds, fx };
}

// Each row: where the sequence starts, the answers, and every call and
// effect in the order they must happen.
const table: [string, StartupStage, Record<string, Answer>, string[]][] = [
  ["first start shows the welcome screen", "first-run", { is_first_run: ok(true) }, ["is_first_run", "view welcome"]],
  [
    "a failed first-run check counts as false",
    "first-run",
    { is_first_run: fails, secure_store_status: ok("ok"), resolve_base_url: ok(null), check_auth: ok(false) },
    ["is_first_run", "secure_store_status", "dialog closed", "resolve_base_url", "check_auth", "view login"],
  ],
  [
    "no keyring and no key file: the dialog over the splash",
    "first-run",
    { is_first_run: ok(false), secure_store_status: ok("needs_decision") },
    ["is_first_run", "secure_store_status", "dialog open"],
  ],
  [
    "a failed store check counts as needs_decision",
    "first-run",
    { is_first_run: ok(false), secure_store_status: fails },
    ["is_first_run", "secure_store_status", "dialog open"],
  ],
  [
    "a stored session reaches the dashboard",
    "first-run",
    { is_first_run: ok(false), secure_store_status: ok("ok"), resolve_base_url: ok(null), check_auth: ok(true), get_login_data: ok(LOGIN_DATA) },
    ["is_first_run", "secure_store_status", "dialog closed", "resolve_base_url", "check_auth", "get_login_data", "apply ann", "view dashboard"],
  ],
  [
    "a failed address resolution is ignored",
    "first-run",
    { is_first_run: ok(false), secure_store_status: ok("ok"), resolve_base_url: fails, check_auth: ok(true), get_login_data: ok(LOGIN_DATA) },
    ["is_first_run", "secure_store_status", "dialog closed", "resolve_base_url", "check_auth", "get_login_data", "apply ann", "view dashboard"],
  ],
  [
    "unreadable login data lead to the sign-in screen",
    "first-run",
    { is_first_run: ok(false), secure_store_status: ok("ok"), resolve_base_url: ok(null), check_auth: ok(true), get_login_data: fails },
    ["is_first_run", "secure_store_status", "dialog closed", "resolve_base_url", "check_auth", "get_login_data", "view login"],
  ],
  [
    "a failed session check counts as no session",
    "first-run",
    { is_first_run: ok(false), secure_store_status: ok("ok"), resolve_base_url: ok(null), check_auth: fails },
    ["is_first_run", "secure_store_status", "dialog closed", "resolve_base_url", "check_auth", "view login"],
  ],
  [
    "after the welcome screen the sequence starts at the store check",
    "store",
    { secure_store_status: ok("ok"), resolve_base_url: ok(null), check_auth: ok(false) },
    ["secure_store_status", "dialog closed", "resolve_base_url", "check_auth", "view login"],
  ],
];

describe("start-up sequence", () => {
  it.each(table)("%s", async (_name, from, answers, expected) => {
    const { log, cmds, fx } = recorder(answers);
    await runStartup(from, cmds, fx);
    expect(log).toEqual(expected);
  });

  it("awaits each command before the next starts", async () => {
    const log: string[] = [];
    let release!: () => void;
    const cmds = fakeCommands({ is_first_run: ok(false), secure_store_status: ok("ok"), resolve_base_url: ok(null), check_auth: ok(false) }, log);
    const slowResolve = cmds.resolveBaseUrl;
    cmds.resolveBaseUrl = () => new Promise((resolve) => (release = () => resolve(slowResolve()))) as never;
    const { fx } = recorder({});
    const run = runStartup("first-run", cmds, fx);
    await new Promise((r) => setTimeout(r, 0));
    expect(log).toEqual(["is_first_run", "secure_store_status"]);
    release();
    await run;
    expect(log).toEqual(["is_first_run", "secure_store_status", "resolve_base_url", "check_auth"]);
  });
});

describe("continue with the file-based key", () => {
  it("closes the dialog and runs the session check", async () => {
    const { log, cmds, fx } = recorder({ accept_file_fallback: ok(null), resolve_base_url: ok(null), check_auth: ok(false) });
    await continueWithFileKey(cmds, fx);
    expect(log).toEqual(["accept_file_fallback", "dialog closed", "resolve_base_url", "check_auth", "view login"]);
  });

  it("leaves the dialog open and goes no further when the key file cannot be made", async () => {
    const { log, cmds, fx } = recorder({ accept_file_fallback: fails });
    await continueWithFileKey(cmds, fx);
    expect(log).toEqual(["accept_file_fallback"]);
  });
});

describe("sign-out", () => {
  it.each([
    ["both succeed", ok(null), ok(null)],
    ["both fail", fails, fails],
  ])("disconnects, logs out, forgets the account and starts over when %s", async (_name, disconnect, logout) => {
    const { log, cmds, fx } = recorder({ vpn_disconnect: disconnect, logout, is_first_run: ok(true) });
    await signOut(cmds, fx);
    expect(log).toEqual(["vpn_disconnect", "logout", "clear session", "view loading", "is_first_run", "view welcome"]);
  });
});
