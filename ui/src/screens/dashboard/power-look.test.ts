import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DISCONNECTED_STATUS, type ServerInfoResult, type VpnState, type VpnStatus } from "../../bridge/types";
import { initialConnection, isBusy } from "./connection";
import { createConnectionRunner, type ConnectionCalls } from "./connection-runner";
import { powerLook, type PowerLook } from "./decisions";
import { startStatusPolling } from "./status-poll";

interface Script {
  /** One entry per connect: null comes up, a text fails with it. */
  connects?: (string | null)[];
  connectMs: number;
  /** How long a status query takes to answer; it answers the state at the moment it was asked. */
  statusMs: number;
  startState?: VpnState;
}

/** A small engine whose commands take time, as the service's do. */
function fakeEngine(script: Script) {
  let state: VpnState = script.startState ?? "disconnected";
  const plan = [...(script.connects ?? [])];
  const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
  const engine: ConnectionCalls = {
    connect: async () => {
      state = "connecting";
      await wait(script.connectMs);
      const outcome = plan.shift() ?? null;
      state = outcome === null ? "connected" : "error";
      if (outcome !== null) throw outcome;
    },
    disconnect: async () => {
      state = "disconnecting";
      await wait(100);
      state = "disconnected";
    },
    status: async (): Promise<VpnStatus> => {
      const asked = state;
      await wait(script.statusMs);
      return { ...DISCONNECTED_STATUS, state: asked };
    },
  };
  return engine;
}

/**
 * Runs the dashboard's polling and one press of the power button the way the
 * screen does, and answers every look the power button took, each change once.
 */
async function looksOf(script: Script, kind: "connect" | "disconnect", startAtMs: number): Promise<PowerLook[]> {
  const engine = fakeEngine(script);
  const looks: PowerLook[] = [];
  let state: VpnState = "disconnected";
  const poller = startStatusPolling(engine.status, (reply) => {
    state = reply.state;
    show();
  });
  const runner = createConnectionRunner(engine, initialConnection(false));
  runner.setRefresh(() => poller.refresh());
  const show = () => {
    const look = powerLook({ busy: isBusy(runner.state()), autoConnectPending: false, state });
    if (looks.at(-1) !== look) looks.push(look);
  };
  runner.subscribe(show);
  await vi.advanceTimersByTimeAsync(startAtMs);
  const server = { vpnServerId: 1, ipId: 2, vpnType: 5 } as ServerInfoResult;
  runner.send({ kind: "power", engine: kind === "connect" ? "disconnected" : "connected", account: null, server });
  await vi.advanceTimersByTimeAsync(20_000);
  expect(isBusy(runner.state())).toBe(false);
  poller.stop();
  return looks;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => vi.useRealTimers());

describe("the power button through one attempt", () => {
  it.each<[string, Script, "connect" | "disconnect", number, PowerLook[]]>([
    // The poll at 0 answered at 10; the connect answers at 310, the next poll is due at 1000.
    ["a connect that answers between two polls", { connectMs: 300, statusMs: 10 }, "connect", 10, ["idle", "working", "connected"]],
    // The poll asked at 1000, before the click, still says "disconnected" when it lands at 1400, after the answer.
    ["a stale disconnected reply landing after the connect answered", { connectMs: 300, statusMs: 400 }, "connect", 1005,
      ["idle", "working", "connected"]],
    ["a first attempt that fails, a second that comes up", { connects: ["handshake failed", null], connectMs: 150, statusMs: 10 },
      "connect", 10, ["idle", "working", "connected"]],
    ["three failed attempts end the attempt", { connects: ["one", "two", "three"], connectMs: 150, statusMs: 10 },
      "connect", 10, ["idle", "working", "idle"]],
    ["a disconnect that answers between two polls", { connectMs: 0, statusMs: 10, startState: "connected" }, "disconnect", 10,
      ["connected", "working", "idle"]],
  ])("%s", async (_name, script, kind, startAtMs, expected) => {
    expect(await looksOf(script, kind, startAtMs)).toEqual(expected);
  });
});

describe("power look", () => {
  it.each<[string, boolean, boolean, VpnState, PowerLook]>([
    ["an attempt in flight with a polled disconnected status", true, false, "disconnected", "working"],
    ["an attempt in flight with a polled error status", true, false, "error", "working"],
    ["an attempt in flight while the engine disconnects between tries", true, false, "disconnecting", "working"],
    ["an auto-connect request not yet carried out", false, true, "disconnected", "working"],
    ["the engine connecting on its own", false, false, "connecting", "working"],
    ["disconnecting", false, false, "disconnecting", "disconnecting"],
    ["connected", false, false, "connected", "connected"],
    ["disconnected", false, false, "disconnected", "idle"],
    ["error", false, false, "error", "idle"],
  ])("%s", (_name, busy, autoConnectPending, state, expected) => {
    expect(powerLook({ busy, autoConnectPending, state })).toBe(expected);
  });
});
