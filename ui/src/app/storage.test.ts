import { afterEach, describe, expect, it } from "vitest";
import { lastServerKey, readEntry, readLastSyncAt, writeEntry, writeLastSyncAt } from "./storage";

function installStorage(storage: Partial<Storage> | "throws") {
  Object.defineProperty(globalThis, "localStorage", {
    configurable: true,
    get: () => {
      if (storage === "throws") throw new Error("SecurityError");
      return storage;
    },
  });
}

function memoryStorage(): Partial<Storage> {
  const items = new Map<string, string>();
  return { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => void items.set(k, v) };
}

afterEach(() => {
  delete (globalThis as { localStorage?: unknown }).localStorage;
});

describe("local storage", () => {
  it.each([
    ["absent", null, 0],
    ["a number", "1767225600000", 1767225600000],
    ["not a number", "yesterday", 0],
    ["empty", "", 0],
  ])("reads the last sync time when %s", (_name, stored, expected) => {
    installStorage(memoryStorage());
    if (stored !== null) writeEntry("lastServerSyncAt", stored);
    expect(readLastSyncAt()).toBe(expected);
  });

  it("counts an unreadable storage as absent and drops writes to it", () => {
    installStorage("throws");
    expect(readEntry("lastServerSyncAt")).toBeNull();
    expect(() => writeLastSyncAt(1)).not.toThrow();
    installStorage({ getItem: () => { throw new Error("x"); }, setItem: () => { throw new Error("QuotaExceededError"); } });
    expect(readLastSyncAt()).toBe(0);
    expect(() => writeEntry("k", "v")).not.toThrow();
  });

  it("names the last server after the user, or default without a name", () => {
    const info = { userType: 3, isExpired: false, daysRemaining: null, expiryDateText: null };
    expect(lastServerKey({ userInfo: { ...info, userName: "ann@x.io" }, servers: [] })).toBe("velk.lastServer.ann@x.io");
    expect(lastServerKey({ userInfo: { ...info, userName: "" }, servers: [] })).toBe("velk.lastServer.default");
    expect(lastServerKey(null)).toBe("velk.lastServer.default");
  });
});
