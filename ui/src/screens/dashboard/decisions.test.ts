import { describe, expect, it } from "vitest";
import type { LoginResult, ServerInfoResult, UserInfoResult } from "../../bridge/types";
import { autoConnectAction, connectFailure, powerAction, selectedServer, SELECT_SERVER_FIRST, UNSUPPORTED_PROTOCOL } from "./decisions";

const server = (vpnServerId: number, ipId: number, vpnType: number): ServerInfoResult => ({
  vpnServerId, ipId, vpnType, countryName: "Germany", countryShortCode: "DE", serverName: `S${vpnServerId}`,
  serverCity: "Berlin", isFree: 1, isGaming: 0, isOnlineStream: 0, priority: 1,
});
const user = (over: Partial<UserInfoResult> = {}): UserInfoResult => ({
  userName: "a@b.c", userType: 2, isExpired: false, daysRemaining: 10, expiryDateText: "1 Jan 2030", ...over,
});
const login = (servers: ServerInfoResult[], over: Partial<UserInfoResult> = {}): LoginResult => ({ userInfo: user(over), servers });

const ovpn = server(1, 10, 1);
const wg = server(2, 20, 5);
const other = server(3, 30, 3);

describe("selected server", () => {
  it.each([
    ["the key's entry", [ovpn, wg], "1-10", ovpn],
    ["an unknown key: the first WireGuard server", [ovpn, wg], "9-9", wg],
    ["no key and no WireGuard: the first server", [ovpn, other], "", ovpn],
    ["no servers: none", [], "1-10", null],
  ])("%s", (_name, servers, key, expected) => expect(selectedServer(servers, key)).toBe(expected));
});

describe("power button", () => {
  it.each([
    ["connected: disconnect, also when expired", "connected", login([wg], { isExpired: true }), wg, { kind: "disconnect" }],
    ["expired: the prompt with the end date", "disconnected", login([wg], { isExpired: true }), wg,
      { kind: "prompt", contents: { title: "Subscription expired", message: "Your plan ended on 1 Jan 2030. Renew it to keep connecting to the VPN." } }],
    ["no server", "disconnected", login([]), null, { kind: "error", text: SELECT_SERVER_FIRST }],
    ["an unsupported type", "disconnected", login([other]), other, { kind: "error", text: UNSUPPORTED_PROTOCOL }],
    ["disconnected: connect", "disconnected", login([wg]), wg, { kind: "connect", server: wg }],
    ["in error: connect without a disconnect", "error", login([wg]), wg, { kind: "connect", server: wg }],
    ["disconnecting: connect", "disconnecting", login([wg]), wg, { kind: "connect", server: wg }],
    ["without account data: connect", "disconnected", null, wg, { kind: "connect", server: wg }],
  ] as const)("%s", (_name, state, data, selected, expected) => {
    expect(powerAction(state, data, selected)).toEqual(expected);
  });
});

describe("connect failure", () => {
  it.each([
    ["an upgrade error opens the prompt, trimmed", "UPGRADE_REQUIRED:   Buy more  ", { prompt: { title: "Upgrade required", message: "Buy more" } }],
    ["an upgrade error with blanks only is shown whole", "UPGRADE_REQUIRED:   ", { text: "UPGRADE_REQUIRED:   " }],
    ["the prefix elsewhere is a plain error", "daemon: UPGRADE_REQUIRED: x", { text: "daemon: UPGRADE_REQUIRED: x" }],
    ["an Error's message", new Error("connection timed out"), { text: "connection timed out" }],
  ])("%s", (_name, error, expected) => expect(connectFailure(error)).toEqual(expected));
});

describe("auto-connect, at the first status after the request", () => {
  const base = { state: "disconnected" as const, server: wg, loginData: login([wg]) };
  it.each([
    ["expired", { loginData: login([wg], { isExpired: true, expiryDateText: null }) },
      { kind: "expired", contents: { title: "Subscription expired", message: "Your plan has ended. Renew it to keep connecting to the VPN." } }],
    ["no server", { server: null }, { kind: "drop" }],
    ["an unsupported type", { server: other }, { kind: "drop" }],
    ["disconnected: connect at once", {}, { kind: "connect", server: wg, disconnectFirst: false }],
    ["connected: disconnect first", { state: "connected" }, { kind: "connect", server: wg, disconnectFirst: true }],
    ["in error: disconnect first", { state: "error" }, { kind: "connect", server: wg, disconnectFirst: true }],
  ] as const)("%s", (_name, over, expected) => {
    expect(autoConnectAction({ ...base, ...over })).toEqual(expected);
  });
});
