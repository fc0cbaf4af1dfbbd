import { describe, expect, it } from "vitest";
import type { LoginResult, ServerInfoResult, UserInfoResult } from "../../bridge/types";
import { STOP_TEXTS } from "./connect";
import {
  IDLE,
  initialConnection,
  isBusy,
  next,
  shownError,
  shownPrompt,
  type ConnectionEvent,
  type ConnectionState,
  type Effect,
  type Run,
} from "./connection";
import { SELECT_SERVER_FIRST, UNSUPPORTED_PROTOCOL } from "./decisions";

const server = (vpnServerId: number, vpnType: number): ServerInfoResult => ({
  vpnServerId, ipId: 7, vpnType, countryName: "Germany", countryShortCode: "DE", serverName: `S${vpnServerId}`,
  serverCity: "Berlin", isFree: 1, isGaming: 0, isOnlineStream: 0, priority: 1,
});
const user = (over: Partial<UserInfoResult> = {}): UserInfoResult => ({
  userName: "a@b.c", userType: 2, isExpired: false, daysRemaining: 10, expiryDateText: "1 Jan 2030", ...over,
});
const wg = server(1, 5);
const legacy = server(2, 3);
const account: LoginResult = { userInfo: user(), servers: [wg, legacy] };
const expired: LoginResult = { userInfo: user({ isExpired: true }), servers: [wg] };
const EXPIRED_PROMPT = { title: "Subscription expired", message: "Your plan ended on 1 Jan 2030. Renew it to keep connecting to the VPN." };

const run = (attempt: number, origin: Run["origin"] = "page"): Run => ({ server: wg, attempt, origin });

// States
const idle = IDLE;
const failed: ConnectionState = { kind: "failed", text: "handshake failed" };
const asking: ConnectionState = { kind: "asking", prompt: EXPIRED_PROMPT };
const awaiting: ConnectionState = { kind: "awaiting-status" };
const disconnecting: ConnectionState = { kind: "disconnecting" };
const leaving = (r: Run): ConnectionState => ({ kind: "leaving", run: r });
const waiting = (r: Run, sinceMs = 1000): ConnectionState => ({ kind: "waiting", run: r, sinceMs });
const pausing = (r: Run): ConnectionState => ({ kind: "pausing", run: r });
const connecting = (r: Run): ConnectionState => ({ kind: "connecting", run: r });
const confirming: ConnectionState = { kind: "confirming" };

// Events
const press = (
  engine: "connected" | "disconnected" | "error" = "disconnected",
  over: { account?: LoginResult; server?: ServerInfoResult | null } = {},
): ConnectionEvent => ({ kind: "power", engine, account, server: wg, ...over });
const polled = (
  engine: "connected" | "disconnected" | "error" | "connecting",
  over: { account?: LoginResult; server?: ServerInfoResult | null } = {},
): ConnectionEvent => ({ kind: "status", engine, account, server: wg, ...over });
const reconnect: ConnectionEvent = { kind: "reconnect", server: wg };
const connectOk: ConnectionEvent = { kind: "connect-answered", failure: null };
const connectFailed = (error: unknown): ConnectionEvent => ({ kind: "connect-answered", failure: { error } });
const disconnectOk: ConnectionEvent = { kind: "disconnect-answered", failure: null, atMs: 5000 };
const disconnectFailed: ConnectionEvent = { kind: "disconnect-answered", failure: { error: "daemon unreachable" }, atMs: 5000 };
const idleReply = (engine: "disconnected" | "error" | "disconnecting" | null, atMs = 1300): ConnectionEvent => ({ kind: "idle-reply", engine, atMs });
const timer = (atMs: number): ConnectionEvent => ({ kind: "timer", atMs });
const refreshed: ConnectionEvent = { kind: "refreshed" };
const promptClosed: ConnectionEvent = { kind: "prompt-closed" };

// Effects
const CONNECT: Effect = { kind: "connect", server: wg };
const DISCONNECT: Effect = { kind: "disconnect" };
const QUERY: Effect = { kind: "query-status" };
const REFRESH: Effect = { kind: "refresh" };
const wait = (ms: number): Effect => ({ kind: "wait", ms });
const reconnected = (error: string | null): Effect => ({ kind: "reconnected", error });

type Row = [string, ConnectionState, ConnectionEvent, ConnectionState, Effect[]];

describe("the connection machine", () => {
  const rows: Row[] = [
    // At rest: the power button.
    ["idle, press while disconnected: the first attempt", idle, press(), connecting(run(1)), [CONNECT]],
    ["idle, press in error: an attempt without a disconnect", idle, press("error"), connecting(run(1)), [CONNECT]],
    ["idle, press while connected: the page's disconnect", idle, press("connected"), disconnecting, [DISCONNECT]],
    ["idle, press when expired: the prompt", idle, press("disconnected", { account: expired }), asking, []],
    ["idle, press without a server", idle, press("disconnected", { server: null }), { kind: "failed", text: SELECT_SERVER_FIRST }, []],
    ["idle, press on an unsupported type", idle, press("disconnected", { server: legacy }), { kind: "failed", text: UNSUPPORTED_PROTOCOL }, []],
    ["failed, press: the error goes, the attempt starts", failed, press(), connecting(run(1)), [CONNECT]],
    ["failed, press while connected: the error goes, the disconnect starts", failed, press("connected"), disconnecting, [DISCONNECT]],
    ["idle, a status reply changes nothing", idle, polled("connected"), idle, []],
    ["failed, a status reply keeps the error", failed, polled("disconnected"), failed, []],
    ["asking, the prompt closed", asking, promptClosed, idle, []],
    ["failed, a prompt closed keeps the error", failed, promptClosed, failed, []],

    // At rest: the kill switch's reconnect.
    ["idle, reconnect: down first", idle, reconnect, leaving(run(1, "kill-switch")), [DISCONNECT]],
    ["idle, reconnect without a server", idle, { kind: "reconnect", server: null }, idle, [reconnected(SELECT_SERVER_FIRST)]],

    // Busy: a press starts nothing, a reconnect leaves the running change to decide.
    ["connecting, press", connecting(run(1)), press(), connecting(run(1)), []],
    ["disconnecting, press", disconnecting, press("connected"), disconnecting, []],
    ["waiting, press", waiting(run(2)), press(), waiting(run(2)), []],
    ["confirming, press", confirming, press("connected"), confirming, []],
    ["awaiting the first status, press", awaiting, press(), awaiting, []],
    ["connecting, reconnect", connecting(run(1)), reconnect, connecting(run(1)), [reconnected(null)]],

    // An auto-connect request waits for the engine's first status.
    ["awaiting, disconnected: connect at once", awaiting, polled("disconnected"), connecting(run(1)), [CONNECT]],
    ["awaiting, connected: down first", awaiting, polled("connected"), leaving(run(1)), [DISCONNECT]],
    ["awaiting, in error: down first", awaiting, polled("error"), leaving(run(1)), [DISCONNECT]],
    ["awaiting, expired: the prompt", awaiting, polled("disconnected", { account: expired }), asking, []],
    ["awaiting, no server: dropped", awaiting, polled("disconnected", { server: null }), idle, []],
    ["awaiting, an unsupported type: dropped", awaiting, polled("disconnected", { server: legacy }), idle, []],
    ["awaiting, a stray answer changes nothing", awaiting, connectOk, awaiting, []],

    // The page's disconnect.
    ["disconnecting, answered: one more status query", disconnecting, disconnectOk, confirming, [REFRESH]],
    ["disconnecting, refused: the error", disconnecting, disconnectFailed, { kind: "failed", text: "daemon unreachable" }, []],
    ["confirming, refreshed: done", confirming, refreshed, idle, []],
    ["confirming, a poll changes nothing", confirming, polled("disconnected"), confirming, []],

    // Attempts.
    ["connecting, up: one more status query", connecting(run(2)), connectOk, confirming, [REFRESH]],
    ["connecting for the kill switch, up: reported, no busy look to hold", connecting(run(1, "kill-switch")), connectOk, idle, [reconnected(null)]],
    ["connecting, a first failure: down, then the second attempt", connecting(run(1)), connectFailed("handshake failed"), leaving(run(2)), [DISCONNECT]],
    ["connecting, a second failure: the third attempt", connecting(run(2)), connectFailed(new Error("tunnel failed")), leaving(run(3)), [DISCONNECT]],
    ["connecting, the third failure: the last error, nothing taken down", connecting(run(3)), connectFailed("three"), { kind: "failed", text: "three" }, []],
    ["connecting, an Error's message", connecting(run(3)), connectFailed(new Error("three")), { kind: "failed", text: "three" }, []],
    ["connecting, an upgrade error: the prompt", connecting(run(1)), connectFailed("UPGRADE_REQUIRED: Buy more"),
      { kind: "asking", prompt: { title: "Upgrade required", message: "Buy more" } }, []],
    ["connecting for the kill switch, failed: reported, at rest", connecting(run(3, "kill-switch")), connectFailed("three"), idle, [reconnected("three")]],
    ["connecting for the kill switch, an upgrade error: reported as text", connecting(run(1, "kill-switch")),
      connectFailed("UPGRADE_REQUIRED: Buy more"), idle, [reconnected("UPGRADE_REQUIRED: Buy more")]],
    ["connecting, a status reply changes nothing", connecting(run(1)), polled("disconnected"), connecting(run(1)), []],
    ["connecting, a stray timer changes nothing", connecting(run(1)), timer(9000), connecting(run(1)), []],

    // Down before an attempt, then until idle.
    ["leaving, answered: the idle wait starts", leaving(run(2)), disconnectOk, waiting(run(2), 5000), [QUERY]],
    ["leaving, refused: the idle wait all the same", leaving(run(2)), disconnectFailed, waiting(run(2), 5000), [QUERY]],
    ["waiting, disconnected before a retry: the pause", waiting(run(2)), idleReply("disconnected"), pausing(run(2)), [wait(1000)]],
    ["waiting, in error before a retry: the pause", waiting(run(3)), idleReply("error"), pausing(run(3)), [wait(1000)]],
    ["waiting, idle before a first attempt: no pause", waiting(run(1)), idleReply("disconnected"), connecting(run(1)), [CONNECT]],
    ["waiting, still busy: the next query after a step", waiting(run(2)), idleReply("disconnecting"), waiting(run(2)), [wait(300)]],
    ["waiting, a failed query counts as busy", waiting(run(2)), idleReply(null), waiting(run(2)), [wait(300)]],
    ["waiting, the step over within the limit: query again", waiting(run(2), 1000), timer(12_999), waiting(run(2), 1000), [QUERY]],
    ["waiting, the limit reached: on without idle", waiting(run(2), 1000), timer(13_000), pausing(run(2)), [wait(1000)]],
    ["waiting, the limit reached before a first attempt", waiting(run(1), 1000), timer(13_000), connecting(run(1)), [CONNECT]],
    ["waiting, a poll changes nothing", waiting(run(2)), polled("disconnected"), waiting(run(2)), []],
    ["pausing, over: the next attempt", pausing(run(3)), timer(7000), connecting(run(3)), [CONNECT]],
    ["pausing, a poll changes nothing", pausing(run(3)), polled("disconnected"), pausing(run(3)), []],
  ];
  it.each(rows)("%s", (_name, state, event, expectedState, expectedEffects) => {
    expect(next(state, event)).toEqual({ state: expectedState, effects: expectedEffects });
  });

  it.each(STOP_TEXTS.map((stop) => [stop]))("stops after the first attempt on an error containing %j", (stop) => {
    const step = next(connecting(run(1)), connectFailed(`daemon: ${stop} (while connecting)`));
    expect(step).toEqual({ state: { kind: "failed", text: `daemon: ${stop} (while connecting)` }, effects: [] });
  });
});

describe("what the screen shows of the machine", () => {
  it.each<[string, ConnectionState, boolean, string | null, boolean]>([
    ["idle", idle, false, null, false],
    ["failed", failed, false, "handshake failed", false],
    ["asking", asking, false, null, true],
    ["awaiting the first status", awaiting, true, null, false],
    ["disconnecting", disconnecting, true, null, false],
    ["leaving", leaving(run(2)), true, null, false],
    ["waiting", waiting(run(2)), true, null, false],
    ["pausing", pausing(run(2)), true, null, false],
    ["connecting", connecting(run(1)), true, null, false],
    ["confirming", confirming, true, null, false],
  ])("%s", (_name, state, busy, error, prompt) => {
    expect(isBusy(state)).toBe(busy);
    expect(shownError(state)).toBe(error);
    expect(shownPrompt(state) !== null).toBe(prompt);
  });

  it("starts waiting for the first status when the server list asked to connect", () => {
    expect(initialConnection(true)).toEqual(awaiting);
    expect(initialConnection(false)).toEqual(idle);
  });
});
