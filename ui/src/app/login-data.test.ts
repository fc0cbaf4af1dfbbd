import { describe, expect, it } from "vitest";
import type { LoginResult, ServerInfoResult } from "../bridge/types";
import { chooseServer } from "./login-data";

const server = (vpnServerId: number, ipId: number, vpnType: number): ServerInfoResult => ({
  vpnServerId, ipId, vpnType, countryName: "", countryShortCode: "", serverName: "", serverCity: "",
  isFree: 0, isGaming: 0, isOnlineStream: 0, priority: 999,
});

const withServers = (...servers: ServerInfoResult[]): LoginResult => ({
  userInfo: { userName: "ann", userType: 3, isExpired: false, daysRemaining: null, expiryDateText: null },
  servers,
});

const mixed = withServers(server(1, 10, 1), server(2, 20, 5), server(3, 30, 5));

describe("server chosen when login data arrive", () => {
  it.each<[string, LoginResult, string | null, string, string]>([
    ["the last server while it is still listed", mixed, "3-30", "", "3-30"],
    ["the first WireGuard server when the last one is gone", mixed, "9-90", "", "2-20"],
    ["the first WireGuard server without a last server", mixed, null, "1-10", "2-20"],
    ["the first server when none is WireGuard", withServers(server(4, 40, 1), server(5, 50, 4)), null, "", "4-40"],
    ["the current selection when there are no servers", withServers(), "3-30", "7-70", "7-70"],
    ["nothing when there are no servers and nothing was selected", withServers(), null, "", ""],
    ["a last server that only looks alike is not taken", mixed, "3-3", "", "2-20"],
  ])("%s", (_name, data, last, current, expected) => {
    expect(chooseServer(data, last, current)).toBe(expected);
  });
});
