import { describe, expect, it } from "vitest";
import type { LoginResult, ServerInfoResult } from "../../bridge/types";
import {
  favouritesKey,
  initialServerKey,
  readFavourites,
  readLastServer,
  toggleFavourite,
  userPart,
  type KeyValueStore,
} from "./favourites";

function memoryStore(entries: Record<string, string> = {}): KeyValueStore & { entries: Record<string, string> } {
  return {
    entries,
    getItem: (k) => (k in entries ? entries[k]! : null),
    setItem: (k, v) => { entries[k] = v; },
  };
}

const brokenStore: KeyValueStore = {
  getItem: () => { throw new Error("SecurityError"); },
  setItem: () => { throw new Error("QuotaExceededError"); },
};

describe("user part", () => {
  it.each([
    ["a user", { userInfo: { userName: "ann@x.io" } }, "ann@x.io"],
    ["an empty name", { userInfo: { userName: "" } }, "default"],
    ["no account data", null, "default"],
  ])("%s", (_name, data, part) => expect(userPart(data as LoginResult | null)).toBe(part));
});

describe("favourites", () => {
  it.each([
    ["missing", undefined, []],
    ["an array", '["1-2","3-4"]', ["1-2", "3-4"]],
    ["an object", "{}", []],
    ["not JSON", "[1-2", []],
    ["an array with non-texts", '["1-2",7,null]', ["1-2"]],
  ])("an entry that is %s", (_name, raw, keys) => {
    const store = memoryStore(raw === undefined ? {} : { [favouritesKey("ann")]: raw });
    expect([...readFavourites(store, "ann")]).toEqual(keys);
  });

  it("a corrupt entry is replaced by the next toggle, stored entries first, then additions in order", () => {
    const store = memoryStore({ [favouritesKey("ann")]: "not json" });
    let favs = readFavourites(store, "ann");
    favs = toggleFavourite(store, "ann", favs, "5-5");
    favs = toggleFavourite(store, "ann", favs, "1-1");
    expect(store.entries[favouritesKey("ann")]).toBe('["5-5","1-1"]');
    favs = toggleFavourite(store, "ann", readFavourites(store, "ann"), "5-5");
    expect(store.entries[favouritesKey("ann")]).toBe('["1-1"]');
    expect([...favs]).toEqual(["1-1"]);
  });

  it("keeps separate sets per user", () => {
    const store = memoryStore();
    toggleFavourite(store, "ann", new Set(), "1-1");
    toggleFavourite(store, "default", new Set(), "2-2");
    expect([...readFavourites(store, "ann")]).toEqual(["1-1"]);
    expect([...readFavourites(store, "default")]).toEqual(["2-2"]);
    expect([...readFavourites(store, "bob")]).toEqual([]);
  });

  it("a storage that throws behaves as empty and never stops the page", () => {
    expect([...readFavourites(brokenStore, "ann")]).toEqual([]);
    expect([...toggleFavourite(brokenStore, "ann", new Set(), "1-1")]).toEqual(["1-1"]);
    expect(readLastServer(brokenStore, "ann")).toBeNull();
    expect([...readFavourites(null, "ann")]).toEqual([]);
  });
});

describe("server chosen when account data arrive", () => {
  const s = (vpnServerId: number, vpnType: number) => ({ vpnServerId, ipId: 1, vpnType }) as ServerInfoResult;
  it.each([
    ["the stored last server, of any type", [s(1, 1), s(2, 3)], "2-1", "2-1"],
    ["a stored server no longer listed: the first WireGuard", [s(1, 1), s(2, 5)], "9-1", "2-1"],
    ["nothing stored, no WireGuard: the first", [s(1, 1), s(2, 4)], null, "1-1"],
    ["no servers: none", [], "1-1", ""],
  ])("%s", (_name, servers, last, key) => expect(initialServerKey(servers, last)).toBe(key));
});
