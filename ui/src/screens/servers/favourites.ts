// The per-user entries of the web view's local storage: favourite servers
// and the last selected server. Storage that cannot be read or written
// behaves as empty; a favourites entry that is not a JSON array of texts is
// ignored, and the next change overwrites it.

import type { ServerInfoResult } from "../../bridge/types";
import { serverKey } from "../../plans/plans";
import { VPN_TYPE } from "../../plans/vpn-types";

export { userPart } from "../../app/storage";

/** The subset of the Storage interface used here, so tests can hand in a fake. */
export type KeyValueStore = Pick<Storage, "getItem" | "setItem">;

export const favouritesKey = (user: string) => `velk.favourites.${user}`;
export const lastServerKey = (user: string) => `velk.lastServer.${user}`;

export function pageStorage(): KeyValueStore | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null; // access itself can throw when storage is disabled
  }
}

function readEntry(store: KeyValueStore | null, key: string): string | null {
  try {
    return store?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function writeEntry(store: KeyValueStore | null, key: string, value: string): void {
  try {
    store?.setItem(key, value);
  } catch {
    // a full or refused storage loses the entry, never the page
  }
}

export function readFavourites(store: KeyValueStore | null, user: string): Set<string> {
  const raw = readEntry(store, favouritesKey(user));
  if (raw === null) return new Set();
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return new Set();
  }
  if (!Array.isArray(parsed)) return new Set();
  return new Set(parsed.filter((k): k is string => typeof k === "string"));
}

/** The set with the key added or removed, written whole to storage at once. */
export function toggleFavourite(
  store: KeyValueStore | null,
  user: string,
  favourites: ReadonlySet<string>,
  key: string,
): Set<string> {
  const next = new Set(favourites);
  if (next.has(key)) next.delete(key);
  else next.add(key);
  writeEntry(store, favouritesKey(user), JSON.stringify([...next]));
  return next;
}

export const readLastServer = (store: KeyValueStore | null, user: string) => readEntry(store, lastServerKey(user));

export function writeLastServer(store: KeyValueStore | null, user: string, key: string): void {
  writeEntry(store, lastServerKey(user), key);
}

/**
 * The server chosen when account data arrive: the stored last server when it
 * is still listed (any type), else the first WireGuard server, else the
 * first server, else none ("").
 */
export function initialServerKey(servers: readonly ServerInfoResult[], lastServer: string | null): string {
  if (lastServer !== null && servers.some((s) => serverKey(s) === lastServer)) return lastServer;
  const chosen = servers.find((s) => s.vpnType === VPN_TYPE.wireguard) ?? servers[0];
  return chosen ? serverKey(chosen) : "";
}
