import { describe, expect, it } from "vitest";
import type { LoginResult, ServerInfoResult, UserInfoResult } from "../../bridge/types";
import { serverKey } from "../../plans/plans";
import { availableServers, filterServers, groupServers, isLocked, type Filters } from "./server-table";

let nextId = 1;
const server = (over: Partial<ServerInfoResult>): ServerInfoResult => ({
  vpnServerId: nextId++, ipId: 1, vpnType: 5, countryName: "Germany", countryShortCode: "DE", serverName: "Berlin 1",
  serverCity: "Berlin", isFree: 0, isGaming: 0, isOnlineStream: 0, priority: 999, ...over,
});
const login = (over: Partial<UserInfoResult>): LoginResult => ({
  userInfo: { userName: "a", userType: 2, isExpired: false, daysRemaining: null, expiryDateText: null, ...over },
  servers: [],
});

const berlin = server({ serverName: "Berlin Fast", vpnType: 5, isOnlineStream: 1 });
const munich = server({ serverName: "Munich", serverCity: "München", vpnType: 1, isGaming: 1 });
const tcp = server({ serverName: "Frankfurt TCP", serverCity: "Frankfurt", vpnType: 6 });
const paris = server({ serverName: "Paris", countryName: "France", countryShortCode: "FR", serverCity: "Paris", vpnType: 4, isFree: 1 });
const odd = server({ serverName: "Legacy", vpnType: 3 });
const all = [berlin, munich, tcp, paris, odd];

describe("available and locked servers", () => {
  it("lists only the supported tunnel types, in their order", () => {
    expect(availableServers(all)).toEqual([berlin, munich, tcp, paris]);
  });

  it.each([
    ["no account data", null, paris, false],
    ["premium", login({ userType: 2 }), berlin, false],
    ["free, a free server", login({ userType: 3 }), paris, false],
    ["free, a paid server", login({ userType: 3 }), berlin, true],
    ["expired, a free server", login({ userType: 3, isExpired: true }), paris, true],
    ["expired premium", login({ userType: 2, isExpired: true }), berlin, true],
  ])("%s", (_name, data, s, locked) => expect(isLocked(s, data)).toBe(locked));
});

describe("filtering", () => {
  const none: Filters = { search: "", category: "all", group: null, favourites: new Set() };
  const listed = availableServers(all);
  it.each([
    ["nothing", {}, [berlin, munich, tcp, paris]],
    ["blanks only", { search: "   " }, [berlin, munich, tcp, paris]],
    ["a search in any case, over name, country and city", { search: " GER" }, [berlin, munich, tcp]],
    ["a search on the city", { search: "münchen" }, [munich]],
    ["the OpenVPN group keeps UDP and TCP", { group: 1 }, [munich, tcp]],
    ["the Shadowsocks group", { group: 4 }, [paris]],
    ["favourites", { category: "favourite", favourites: new Set([serverKey(paris)]) }, [paris]],
    ["streaming", { category: "streaming" }, [berlin]],
    ["gaming", { category: "gaming" }, [munich]],
    ["filters together", { category: "gaming", group: 5 }, []],
  ] as const)("%s", (_name, over, expected) => {
    expect(filterServers(listed, { ...none, ...over })).toEqual(expected);
  });
});

describe("grouping", () => {
  it("groups by country and city, sorted by name, servers by priority with stable ties", () => {
    const a = server({ countryName: "Österreich", countryShortCode: "AT", serverCity: "Wien", priority: 5 });
    const b = server({ countryName: "Österreich", countryShortCode: "XX", serverCity: "Wien", priority: 1 });
    const c = server({ countryName: "Österreich", serverCity: "Graz", priority: 3 });
    const d = server({ countryName: "", serverCity: "", priority: 2 });
    const e = server({ countryName: "Albania", serverCity: "Tirana", priority: 1 });
    const f = server({ countryName: "Österreich", serverCity: "Wien", priority: 1 });
    const groups = groupServers([a, b, c, d, e, f]);
    expect(groups.map((g) => [g.name, g.code, g.count])).toEqual([
      ["Albania", "DE", 1],
      ["Österreich", "AT", 4],
      ["Unknown", "DE", 1],
    ]);
    const austria = groups[1]!;
    expect(austria.cities.map((c) => [c.id, c.name])).toEqual([["Österreich__Graz", "Graz"], ["Österreich__Wien", "Wien"]]);
    expect(austria.cities[1]!.servers).toEqual([b, f, a]);
    expect(groups[2]!.cities[0]!.name).toBe("—");
  });
});
