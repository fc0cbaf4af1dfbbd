// Background account syncs. Three things start one: a new connection (once
// per connection), the daily check (at once and then hourly while login
// data are present, never while connected), and the first window focus
// after the payment page was opened. A failed background sync changes
// nothing; the manual sync of the server list hands its failure back.

import type { LoginResult } from "../bridge/types";

export const SYNC_CHECK_PERIOD_MS = 3_600_000;
export const SYNC_MAX_AGE_MS = 86_400_000;

export interface AccountSyncDeps {
  syncAccount(): Promise<LoginResult>;
  /** The reply replaces the shell's login data. */
  onSynced(loginData: LoginResult): void;
  now(): number;
  readLastSyncAt(): number;
  writeLastSyncAt(ms: number): void;
  takePaymentPageFlag(): boolean;
}

export const dailySyncDue = (now: number, lastSyncAt: number, connected: boolean) =>
  !connected && now - lastSyncAt >= SYNC_MAX_AGE_MS;

export function createAccountSync(deps: AccountSyncDeps) {
  let loginData: LoginResult | null = null;
  let connected = false;
  let latch = false;
  let timer: ReturnType<typeof setInterval> | undefined;

  async function sync(): Promise<void> {
    const fresh = await deps.syncAccount();
    deps.writeLastSyncAt(deps.now());
    deps.onSynced(fresh);
  }

  const background = () => {
    sync().catch(() => {});
  };

  const dailyCheck = () => {
    if (dailySyncDue(deps.now(), deps.readLastSyncAt(), connected)) background();
  };

  const stopTimer = () => {
    if (timer !== undefined) clearInterval(timer);
    timer = undefined;
  };

  return {
    /** Manual sync: the failure reaches the caller unchanged. */
    sync,

    /** The shell's login data or connected flag; call on every change. */
    update(nextLoginData: LoginResult | null, nextConnected: boolean): void {
      const changed = nextLoginData !== loginData || nextConnected !== connected;
      const wasConnected = connected;
      loginData = nextLoginData;
      connected = nextConnected;

      if (!connected) latch = false;
      else if (!wasConnected && !latch) {
        latch = true;
        background();
      }

      if (!changed) return;
      stopTimer();
      if (loginData === null) return;
      dailyCheck();
      timer = setInterval(dailyCheck, SYNC_CHECK_PERIOD_MS);
    },

    /** The window gained the focus. */
    focus(): void {
      if (deps.takePaymentPageFlag()) background();
    },

    dispose: stopTimer,
  };
}

export type AccountSync = ReturnType<typeof createAccountSync>;
