import { afterEach, describe, expect, it } from "vitest";
import { autostartIsEnabled, autostartSet, bridge, COMMAND_NAMES } from "./commands";
import { BRIDGE_UNAVAILABLE, invoke, resetTransport, setTransport, webkitTransport } from "./transport";
import type { CommandArgs } from "./transport";
import type { SplitPolicy } from "./types";

interface Sent {
  cmd: string;
  args: CommandArgs;
}

function recordCalls(reply: (sent: Sent) => Promise<unknown> = () => Promise.resolve(null)) {
  const sent: Sent[] = [];
  setTransport((cmd, args) => {
    sent.push({ cmd, args });
    return reply({ cmd, args });
  });
  return sent;
}

afterEach(() => {
  resetTransport();
  delete (globalThis as { window?: unknown }).window;
});

const policy: SplitPolicy = {
  defaultAction: "bypass",
  nets: [{ value: "10.0.0.0/8", action: "tunnel" }],
  apps: [{ id: "firefox", action: "bypass" }],
};

// Each call, the command it must send and the exact argument object.
const calls: [string, () => Promise<unknown>, string, CommandArgs][] = [
  ["secureStoreStatus", () => bridge.secureStoreStatus(), "secure_store_status", {}],
  ["isFirstRun", () => bridge.isFirstRun(), "is_first_run", {}],
  ["quitApp", () => bridge.quitApp(), "quit_app", {}],
  ["currentOs", () => bridge.currentOs(), "current_os", {}],
  ["currentArch", () => bridge.currentArch(), "current_arch", {}],
  ["appIcon with a size", () => bridge.appIcon("/usr/bin/firefox", 32), "app_icon", { path: "/usr/bin/firefox", size: 32 }],
  ["acceptFileFallback", () => bridge.acceptFileFallback(), "accept_file_fallback", {}],
  ["resolveBaseUrl", () => bridge.resolveBaseUrl(), "resolve_base_url", {}],
  ["checkAuth", () => bridge.checkAuth(), "check_auth", {}],
  ["getLoginData", () => bridge.getLoginData(), "get_login_data", {}],
  ["login", () => bridge.login("a@b.c", "pw"), "login", { username: "a@b.c", password: "pw" }],
  ["syncAccount", () => bridge.syncAccount(), "sync_account", {}],
  ["googleLogin", () => bridge.googleLogin(), "google_login", {}],
  ["signUp", () => bridge.signUp("a@b.c", "pw1", "pw2"), "sign_up", { username: "a@b.c", password: "pw1", confirmPassword: "pw2" }],
  ["verifyOtp", () => bridge.verifyOtp("a@b.c", "123456", "sign_up"), "verify_otp", { username: "a@b.c", token: "123456", otpContext: "sign_up" }],
  ["resendOtp", () => bridge.resendOtp("a@b.c", "forgot_pass"), "resend_otp", { username: "a@b.c", otpContext: "forgot_pass" }],
  ["forgotPassword", () => bridge.forgotPassword("a@b.c"), "forgot_password", { username: "a@b.c" }],
  ["resetPassword", () => bridge.resetPassword("a@b.c", "n1", "n2"), "reset_password", { username: "a@b.c", password: "n1", confirmPassword: "n2" }],
  ["logout", () => bridge.logout(), "logout", {}],
  ["getPublicIp", () => bridge.getPublicIp(), "get_public_ip", {}],
  ["vpnSetConnectTimeout", () => bridge.vpnSetConnectTimeout(90), "vpn_set_connect_timeout", { secs: 90 }],
  ["vpnGetConnectTimeout", () => bridge.vpnGetConnectTimeout(), "vpn_get_connect_timeout", {}],
  ["vpnSetSplitPolicy", () => bridge.vpnSetSplitPolicy(policy), "vpn_set_split_policy", { policy }],
  ["vpnGetSplitPolicy", () => bridge.vpnGetSplitPolicy(), "vpn_get_split_policy", {}],
  ["vpnSetKillSwitch", () => bridge.vpnSetKillSwitch(true), "vpn_set_kill_switch", { enabled: true }],
  ["vpnStatus", () => bridge.vpnStatus(), "vpn_status", {}],
  ["vpnDisconnect", () => bridge.vpnDisconnect(), "vpn_disconnect", {}],
  ["vpnConnect", () => bridge.vpnConnect(12, 34, 5), "vpn_connect", { vpnServerId: 12, ipId: 34, vpnType: 5 }],
  ["autostartSet", () => autostartSet(false), "autostart_set", { enabled: false }],
  ["autostartIsEnabled", () => autostartIsEnabled(), "autostart_is_enabled", {}],
];

describe("command calls", () => {
  it.each(calls)("%s sends its command with camelCase keys", async (_name, run, cmd, args) => {
    const sent = recordCalls();
    await run();
    expect(sent).toEqual([{ cmd, args }]);
  });

  it("appIcon with a path only sends size 64", async () => {
    const sent = recordCalls();
    await bridge.appIcon("/usr/share/applications/x.desktop");
    expect(sent).toEqual([{ cmd: "app_icon", args: { path: "/usr/share/applications/x.desktop", size: 64 } }]);
  });

  // That COMMAND_NAMES is the native table, in its order, is checked against
  // the table itself (tests/lib/handler/page_contract_test.cpp).
  it("the calls cover every command of the desktop program, each once", () => {
    const called = calls.map(([, , cmd]) => cmd).sort();
    expect(called).toEqual([...COMMAND_NAMES].sort());
    // Every method of the bridge object is in the table above.
    const tested = new Set(calls.map(([name]) => name.split(" ")[0]));
    for (const method of Object.keys(bridge)) expect(tested).toContain(method);
  });
});

describe("replies", () => {
  it.each([
    ["an object", { userInfo: { userName: "u" }, servers: [] }],
    ["a text", "needs_decision"],
    ["false", false],
    ["a number", 60],
    ["null", null],
  ])("fulfils with %s unchanged", async (_what, value) => {
    recordCalls(() => Promise.resolve(value));
    await expect(bridge.getLoginData()).resolves.toEqual(value);
  });

  it("fulfils with null when the native side answers nothing", async () => {
    recordCalls(() => Promise.resolve(undefined));
    await expect(bridge.quitApp()).resolves.toBeNull();
  });

  it.each([
    ["an Error carrying the text", () => Promise.reject(new Error("Not logged in"))],
    ["the text itself", () => Promise.reject("Not logged in")],
    ["an error-like object", () => Promise.reject({ name: "Error", message: "Not logged in" })],
    ["a synchronous throw", () => { throw new Error("Not logged in"); }],
  ])("rejects with the plain text when the transport gives %s", async (_what, reply) => {
    setTransport(reply);
    await expect(bridge.vpnConnect(1, 2, 5)).rejects.toBe("Not logged in");
  });

  it("keeps error texts exactly as written, blanks and markers included", async () => {
    const text = "UPGRADE_REQUIRED: Please update  the app ";
    recordCalls(() => Promise.reject(new Error(text)));
    await expect(bridge.vpnConnect(1, 2, 5)).rejects.toBe(text);
  });

  it("an empty error text stays empty", async () => {
    recordCalls(() => Promise.reject(new Error("")));
    await expect(bridge.login("a", "b")).rejects.toBe("");
  });
});

describe("WebKit transport", () => {
  it("posts {cmd, args} to the velk message handler and returns its reply", async () => {
    const posted: unknown[] = [];
    (globalThis as { window?: unknown }).window = {
      webkit: {
        messageHandlers: {
          velk: { postMessage: (m: unknown) => (posted.push(m), Promise.resolve("x86_64")) },
        },
      },
    };
    await expect(bridge.currentArch()).resolves.toBe("x86_64");
    await expect(invoke("login", { username: "u", password: "p" })).resolves.toBe("x86_64");
    expect(posted).toEqual([
      { cmd: "current_arch", args: {} },
      { cmd: "login", args: { username: "u", password: "p" } },
    ]);
  });

  it("rejects with a clear text outside the window", async () => {
    await expect(webkitTransport("is_first_run", {})).rejects.toBe(BRIDGE_UNAVAILABLE);
    await expect(bridge.isFirstRun()).rejects.toBe(BRIDGE_UNAVAILABLE);
  });
});
