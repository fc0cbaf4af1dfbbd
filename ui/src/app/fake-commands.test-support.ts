// A stand-in for the command bridge in logic tests: each method records its
// command name in a shared log and answers from a table ({value} or
// {error}); a command missing from the table fails with a clear text.

import type { bridge } from "../bridge/commands";

export type Answer = { value: unknown } | { error: string };

export type Bridge = typeof bridge;

const NAMES: Record<string, string> = {
  isFirstRun: "is_first_run",
  secureStoreStatus: "secure_store_status",
  acceptFileFallback: "accept_file_fallback",
  resolveBaseUrl: "resolve_base_url",
  checkAuth: "check_auth",
  getLoginData: "get_login_data",
  syncAccount: "sync_account",
  vpnStatus: "vpn_status",
  vpnDisconnect: "vpn_disconnect",
  logout: "logout",
  quitApp: "quit_app",
};

export function fakeCommands(answers: Record<string, Answer>, log: string[]) {
  const entries = Object.entries(NAMES).map(([method, cmd]) => [
    method,
    () => {
      log.push(cmd);
      const answer = answers[cmd];
      if (!answer) return Promise.reject(`Command ${cmd} not found`);
      return "error" in answer ? Promise.reject(answer.error) : Promise.resolve(answer.value);
    },
  ]);
  return Object.fromEntries(entries) as unknown as Bridge;
}
