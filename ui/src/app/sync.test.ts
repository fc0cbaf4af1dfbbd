import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LoginResult } from "../bridge/types";
import { createAccountSync, SYNC_CHECK_PERIOD_MS, SYNC_MAX_AGE_MS } from "./sync";

const account = (userName: string): LoginResult => ({
  userInfo: { userName, userType: 3, isExpired: false, daysRemaining: null, expiryDateText: null },
  servers: [],
});

const START = Date.UTC(2026, 0, 1);

function setup({ lastSyncAt = 0, fails = false } = {}) {
  let stored = lastSyncAt;
  let paymentFlag = false;
  const synced: LoginResult[] = [];
  const syncAccount = vi.fn(() => (fails ? Promise.reject("Network error") : Promise.resolve(account("fresh"))));
  const ctrl = createAccountSync({
    syncAccount,
    onSynced: (d) => synced.push(d),
    now: () => Date.now(),
    readLastSyncAt: () => stored,
    writeLastSyncAt: (ms) => (stored = ms),
    takePaymentPageFlag: () => {
      const was = paymentFlag;
      paymentFlag = false;
      return was;
    },
  });
  return {
    ctrl, syncAccount, synced,
    stored: () => stored,
    openPaymentPage: () => (paymentFlag = true),
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(START);
});
afterEach(() => vi.useRealTimers());

describe("daily sync check", () => {
  it("syncs at once without a stored time, then stores the time and finds it fresh", async () => {
    const s = setup();
    s.ctrl.update(account("ann"), false);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.syncAccount).toHaveBeenCalledTimes(1);
    expect(s.stored()).toBe(START);
    // The shell applies the reply, which restarts the check: fresh now.
    s.ctrl.update(s.synced[0]!, false);
    await vi.advanceTimersByTimeAsync(SYNC_CHECK_PERIOD_MS * 23);
    expect(s.syncAccount).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(SYNC_CHECK_PERIOD_MS);
    expect(s.syncAccount).toHaveBeenCalledTimes(2);
  });

  it("checks hourly: a sync 23 h old is done at the next hour past 24 h", async () => {
    const s = setup({ lastSyncAt: START - 23 * SYNC_CHECK_PERIOD_MS - 1 });
    s.ctrl.update(account("ann"), false);
    await vi.advanceTimersByTimeAsync(SYNC_CHECK_PERIOD_MS - 2);
    expect(s.syncAccount).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(2);
    expect(s.syncAccount).toHaveBeenCalledTimes(1);
  });

  it("syncs exactly at 24 h", async () => {
    const s = setup({ lastSyncAt: START - SYNC_MAX_AGE_MS });
    s.ctrl.update(account("ann"), false);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.syncAccount).toHaveBeenCalledTimes(1);
  });

  it("never syncs while connected, however old the stored time", async () => {
    const s = setup();
    s.ctrl.update(account("ann"), true);
    await vi.advanceTimersByTimeAsync(0);
    const afterConnect = s.syncAccount.mock.calls.length; // the connection's own sync
    await vi.advanceTimersByTimeAsync(SYNC_CHECK_PERIOD_MS * 48);
    expect(s.syncAccount).toHaveBeenCalledTimes(afterConnect);
  });

  it("does nothing without login data", async () => {
    const s = setup();
    s.ctrl.update(null, false);
    await vi.advanceTimersByTimeAsync(SYNC_CHECK_PERIOD_MS * 48);
    expect(s.syncAccount).not.toHaveBeenCalled();
  });

  it("a failed sync changes nothing and is tried again an hour later", async () => {
    const s = setup({ fails: true });
    s.ctrl.update(account("ann"), false);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.synced).toEqual([]);
    expect(s.stored()).toBe(0);
    await vi.advanceTimersByTimeAsync(SYNC_CHECK_PERIOD_MS);
    expect(s.syncAccount).toHaveBeenCalledTimes(2);
  });

  it("stops checking when the login data go", async () => {
    const s = setup({ lastSyncAt: START });
    s.ctrl.update(account("ann"), false);
    s.ctrl.update(null, false);
    await vi.advanceTimersByTimeAsync(SYNC_CHECK_PERIOD_MS * 48);
    expect(s.syncAccount).not.toHaveBeenCalled();
  });
});

describe("connection sync", () => {
  it("runs once per connection, at the moment it is first reported", async () => {
    const s = setup({ lastSyncAt: START });
    const data = account("ann");
    s.ctrl.update(data, false);
    s.ctrl.update(data, true);
    s.ctrl.update(data, true);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.syncAccount).toHaveBeenCalledTimes(1);
    // The reply arrives while still connected: no second sync.
    s.ctrl.update(s.synced[0]!, true);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.syncAccount).toHaveBeenCalledTimes(1);
    // A new connection after a disconnect syncs again.
    s.ctrl.update(s.synced[0]!, false);
    s.ctrl.update(s.synced[0]!, true);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.syncAccount).toHaveBeenCalledTimes(2);
  });
});

describe("return from the payment page", () => {
  it("the first focus after an opening syncs once; other focus events do not", async () => {
    const s = setup({ lastSyncAt: START });
    s.ctrl.update(account("ann"), false);
    s.ctrl.focus();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.syncAccount).not.toHaveBeenCalled();
    s.openPaymentPage();
    s.ctrl.focus();
    s.ctrl.focus();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.syncAccount).toHaveBeenCalledTimes(1);
  });
});

describe("manual sync", () => {
  it("replaces the login data and stores the time", async () => {
    const s = setup({ lastSyncAt: 5 });
    await s.ctrl.sync();
    expect(s.synced).toEqual([account("fresh")]);
    expect(s.stored()).toBe(START);
  });

  it("hands its failure to the caller unchanged and keeps the stored time", async () => {
    const s = setup({ lastSyncAt: 5, fails: true });
    await expect(s.ctrl.sync()).rejects.toBe("Network error");
    expect(s.stored()).toBe(5);
    expect(s.synced).toEqual([]);
  });
});
