// The start-up sequence and sign-out, as plain steps over the command bridge
// and a few effects on the shell's state. Every command failure is absorbed
// by a fixed rule here; nothing reaches the user as a message.

import type { bridge } from "../bridge/commands";
import type { LoginResult } from "../bridge/types";
import type { View } from "./views";

export type StartupCommands = Pick<
  typeof bridge,
  "isFirstRun" | "secureStoreStatus" | "resolveBaseUrl" | "checkAuth" | "getLoginData" | "acceptFileFallback"
>;

export type SignOutCommands = StartupCommands & Pick<typeof bridge, "vpnDisconnect" | "logout">;

export interface StartupEffects {
  showView(view: View): void;
  setSecureDialogOpen(open: boolean): void;
  applyLoginData(loginData: LoginResult): void;
}

export interface SignOutEffects extends StartupEffects {
  /** Forgets the account: no login data, not connected, no selected server. */
  clearSession(): void;
}

/** Where the sequence begins: at the first-run check, or after the welcome screen. */
export type StartupStage = "first-run" | "store" | "session";

/** Resolves to the fallback when the command fails. */
async function orElse<T>(call: () => Promise<T>, fallback: T): Promise<T> {
  try {
    return await call();
  } catch {
    return fallback;
  }
}

export async function runStartup(from: StartupStage, cmds: StartupCommands, fx: StartupEffects): Promise<void> {
  if (from === "first-run" && (await orElse(cmds.isFirstRun, false)) === true) {
    fx.showView("welcome");
    return;
  }
  if (from !== "session") {
    const status = await orElse(cmds.secureStoreStatus, "needs_decision" as const);
    if (status === "needs_decision") {
      fx.setSecureDialogOpen(true);
      return;
    }
    fx.setSecureDialogOpen(false);
  }
  await sessionCheck(cmds, fx);
}

async function sessionCheck(cmds: StartupCommands, fx: StartupEffects): Promise<void> {
  // Only picks the backend address for the commands that follow.
  await orElse(cmds.resolveBaseUrl, null);
  if ((await orElse(cmds.checkAuth, false)) !== true) {
    fx.showView("login");
    return;
  }
  let loginData: LoginResult;
  try {
    loginData = await cmds.getLoginData();
  } catch {
    fx.showView("login");
    return;
  }
  fx.applyLoginData(loginData);
  fx.showView("dashboard");
}

/**
 * "Continue anyway" of the secure-storage dialog: with the file-based key in
 * place the dialog closes and the session check runs; when the key file
 * cannot be made the dialog stays as it is.
 */
export async function continueWithFileKey(cmds: StartupCommands, fx: StartupEffects): Promise<void> {
  try {
    await cmds.acceptFileFallback();
  } catch {
    return;
  }
  fx.setSecureDialogOpen(false);
  await sessionCheck(cmds, fx);
}

/** The tunnel goes down before the store and its key are destroyed. */
export async function signOut(cmds: SignOutCommands, fx: SignOutEffects): Promise<void> {
  await orElse(cmds.vpnDisconnect, null);
  await orElse(cmds.logout, null);
  fx.clearSession();
  fx.showView("loading");
  await runStartup("first-run", cmds, fx);
}
