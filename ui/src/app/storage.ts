// The web view's local storage as the shell uses it. Storage can be missing
// or refuse access (private mode, a full quota, a broken profile); a read
// that fails counts as an absent entry and a write that fails is dropped, so
// nothing here ever throws.

import type { LoginResult } from "../bridge/types";

export const LAST_SYNC_AT_KEY = "lastServerSyncAt";
const LAST_SERVER_PREFIX = "velk.lastServer.";

export function readEntry(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeEntry(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // A full or unavailable storage only costs the remembered value.
  }
}

/** The per-user suffix of local-storage keys: the user name, or "default". */
export function userPart(loginData: LoginResult | null): string {
  const name = loginData?.userInfo?.userName;
  return typeof name === "string" && name !== "" ? name : "default";
}

export const lastServerKey = (loginData: LoginResult | null) => LAST_SERVER_PREFIX + userPart(loginData);

/** Milliseconds since the epoch of the last successful sync; 0 when unknown. */
export function readLastSyncAt(): number {
  const text = readEntry(LAST_SYNC_AT_KEY);
  if (text === null || text.trim() === "") return 0;
  const value = Number(text);
  return Number.isFinite(value) ? value : 0;
}

export function writeLastSyncAt(ms: number): void {
  writeEntry(LAST_SYNC_AT_KEY, String(ms));
}
