// The page's command bridge: one typed call per command of the desktop
// program. Each call sends the command name and one object of camelCase
// arguments, and settles exactly as `invoke` does: the JSON value, or a
// rejection with the plain error text. Nothing is added on top: no retries,
// no time limits, no logging, no rewording of errors; callers decide what a
// rejection means.

import { invoke } from "./transport";
import type { LoginResult, OtpResult, SecureStatus, SplitPolicy, VpnStatus } from "./types";

/** Every command the desktop program answers, in its table's order. */
export const COMMAND_NAMES = [
  "secure_store_status",
  "is_first_run",
  "quit_app",
  "current_os",
  "current_arch",
  "app_icon",
  "accept_file_fallback",
  "resolve_base_url",
  "check_auth",
  "get_login_data",
  "login",
  "sync_account",
  "google_login",
  "sign_up",
  "verify_otp",
  "resend_otp",
  "forgot_password",
  "reset_password",
  "logout",
  "get_public_ip",
  "vpn_set_connect_timeout",
  "vpn_get_connect_timeout",
  "vpn_set_split_policy",
  "vpn_get_split_policy",
  "vpn_set_kill_switch",
  "vpn_status",
  "vpn_disconnect",
  "vpn_connect",
  "autostart_set",
  "autostart_is_enabled",
] as const;

export type CommandName = (typeof COMMAND_NAMES)[number];

const call = <T>(cmd: CommandName, args: Record<string, unknown> = {}) => invoke<T>(cmd, args);

/** What an `otpContext` names: the sign-up or the password-reset flow. */
export type OtpContext = "sign_up" | "forgot_pass";

export const bridge = {
  secureStoreStatus: () => call<SecureStatus>("secure_store_status"),
  isFirstRun: () => call<boolean>("is_first_run"),
  quitApp: () => call<null>("quit_app"),
  currentOs: () => call<string>("current_os"),
  currentArch: () => call<string>("current_arch"),
  appIcon: (path: string, size = 64) => call<string>("app_icon", { path, size }),
  acceptFileFallback: () => call<null>("accept_file_fallback"),
  resolveBaseUrl: () => call<null>("resolve_base_url"),
  checkAuth: () => call<boolean>("check_auth"),
  getLoginData: () => call<LoginResult>("get_login_data"),
  login: (username: string, password: string) => call<LoginResult>("login", { username, password }),
  syncAccount: () => call<LoginResult>("sync_account"),
  googleLogin: () => call<LoginResult>("google_login"),
  signUp: (username: string, password: string, confirmPassword: string) =>
    call<string>("sign_up", { username, password, confirmPassword }),
  verifyOtp: (username: string, token: string, otpContext: OtpContext) =>
    call<OtpResult>("verify_otp", { username, token, otpContext }),
  resendOtp: (username: string, otpContext: OtpContext) =>
    call<null>("resend_otp", { username, otpContext }),
  forgotPassword: (username: string) => call<null>("forgot_password", { username }),
  resetPassword: (username: string, password: string, confirmPassword: string) =>
    call<null>("reset_password", { username, password, confirmPassword }),
  logout: () => call<null>("logout"),
  vpnConnect: (vpnServerId: number, ipId: number, vpnType: number) =>
    call<null>("vpn_connect", { vpnServerId, ipId, vpnType }),
  vpnDisconnect: () => call<null>("vpn_disconnect"),
  vpnStatus: () => call<VpnStatus>("vpn_status"),
  vpnSetKillSwitch: (enabled: boolean) => call<null>("vpn_set_kill_switch", { enabled }),
  vpnGetSplitPolicy: () => call<SplitPolicy>("vpn_get_split_policy"),
  vpnSetSplitPolicy: (policy: SplitPolicy) => call<null>("vpn_set_split_policy", { policy }),
  vpnGetConnectTimeout: () => call<number>("vpn_get_connect_timeout"),
  vpnSetConnectTimeout: (secs: number) => call<number>("vpn_set_connect_timeout", { secs }),
  getPublicIp: () => call<string>("get_public_ip"),
};

// Launch at login is driven by the sidebar directly, outside the bridge
// object, through the same mechanism.

/** Answers the launch-at-login state in force afterwards. */
export const autostartSet = (enabled: boolean) => call<boolean>("autostart_set", { enabled });

export const autostartIsEnabled = () => call<boolean>("autostart_is_enabled");
