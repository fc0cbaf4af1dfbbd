import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DISCONNECTED_STATUS, type ServerInfoResult, type VpnState, type VpnStatus } from "../../bridge/types";
import { STOP_TEXTS } from "./connect";
import { IDLE } from "./connection";
import { createConnectionRunner, type ConnectionCalls } from "./connection-runner";

const status = (state: VpnState): VpnStatus => ({ ...DISCONNECTED_STATUS, state });

/** An engine whose connect answers from a script and that logs every call with its time. */
function scriptedEngine(connectAnswers: (string | null)[], idleAfterMs = 0) {
  const log: string[] = [];
  let disconnectedAt = 0;
  const engine = {
    connect: vi.fn(async () => {
      log.push(`connect@${Date.now()}`);
      const answer = connectAnswers.shift();
      if (answer) throw answer;
    }),
    disconnect: vi.fn(async () => {
      log.push(`disconnect@${Date.now()}`);
      disconnectedAt = Date.now();
    }),
    status: vi.fn(async () => status(Date.now() - disconnectedAt >= idleAfterMs ? "disconnected" : "disconnecting")),
  } satisfies ConnectionCalls;
  return { engine, log };
}

const target: ServerInfoResult = {
  vpnServerId: 12, ipId: 345, vpnType: 5, countryName: "Germany", countryShortCode: "DE", serverName: "S",
  serverCity: "Berlin", isFree: 1, isGaming: 0, isOnlineStream: 0, priority: 1,
};

type Outcome = { ok: true } | { ok: false; error: unknown };

/** One press of the power button on a disconnected engine, carried out to the end. */
async function connectOnce(engine: ConnectionCalls): Promise<Outcome> {
  const runner = createConnectionRunner(engine, IDLE);
  runner.send({ kind: "power", engine: "disconnected", account: null, server: target });
  await vi.runAllTimersAsync();
  const end = runner.state();
  if (end.kind === "failed") return { ok: false, error: end.text };
  expect(end).toEqual(IDLE);
  return { ok: true };
}

/** The kill switch's reconnect: take the tunnel down, wait until idle, connect. */
async function reconnectOnce(engine: ConnectionCalls): Promise<Outcome> {
  const runner = createConnectionRunner(engine, IDLE);
  const outcome = runner.reconnect(target).then(() => ({ ok: true as const }), (error: unknown) => ({ ok: false as const, error }));
  await vi.runAllTimersAsync();
  return outcome;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => vi.useRealTimers());

describe("connect with retries", () => {
  it.each(STOP_TEXTS.map((stop) => [stop, `daemon: ${stop} (while connecting)`]))(
    "stops after one attempt on an error containing %j",
    async (_stop, text) => {
      const { engine, log } = scriptedEngine([text, null]);
      const outcome = await connectOnce(engine);
      expect(outcome).toEqual({ ok: false, error: text });
      expect(log).toEqual(["connect@0"]);
    },
  );

  it("tests stop texts case-sensitively", async () => {
    const { engine } = scriptedEngine(["Connection Timed Out", "second", "third"]);
    const outcome = await connectOnce(engine);
    expect(outcome).toEqual({ ok: false, error: "third" });
    expect(engine.connect).toHaveBeenCalledTimes(3);
  });

  it.each([
    ["the first attempt succeeds", [null], ["connect@0"], { ok: true }],
    ["the second attempt succeeds", ["tunnel failed", null], ["connect@0", "disconnect@0", "connect@1000"], { ok: true }],
    [
      "three attempts fail: the last error, and no disconnect after the third",
      ["one", "two", "three"],
      ["connect@0", "disconnect@0", "connect@1000", "disconnect@1000", "connect@2000"],
      { ok: false, error: "three" },
    ],
  ])("%s", async (_name, answers, expectedLog, expected) => {
    const { engine, log } = scriptedEngine([...answers]);
    const outcome = await connectOnce(engine);
    expect(outcome).toEqual(expected);
    expect(log).toEqual(expectedLog);
    expect(engine.connect).toHaveBeenCalledWith(12, 345, 5);
  });

  it("waits for the engine to become idle, then pauses one second, before retrying", async () => {
    const { engine, log } = scriptedEngine(["flaky", null], 900);
    await connectOnce(engine);
    // Idle polls at 0, 300, 600 and 900 ms; idle at 900, then the 1 s pause.
    expect(log).toEqual(["connect@0", "disconnect@0", "connect@1900"]);
    expect(engine.status).toHaveBeenCalledTimes(4);
  });

  it("ignores a failing disconnect between attempts", async () => {
    const { engine } = scriptedEngine(["flaky", null]);
    engine.disconnect = vi.fn(async () => { throw "daemon unreachable"; });
    expect(await connectOnce(engine)).toEqual({ ok: true });
  });

  it("rejects with the message of a non-text error", async () => {
    const { engine } = scriptedEngine([]);
    engine.connect = vi.fn(async () => { throw new Error("Already connected"); });
    expect(await connectOnce(engine)).toEqual({ ok: false, error: "Already connected" });
    expect(engine.connect).toHaveBeenCalledTimes(1);
  });
});

describe("wait until idle, before the kill switch's reconnect", () => {
  it.each([
    ["disconnected", 1],
    ["error", 1],
  ] as const)("connects at once on %s", async (state, polls) => {
    const { engine, log } = scriptedEngine([null]);
    const query = vi.fn(async () => status(state));
    expect(await reconnectOnce({ ...engine, status: query })).toEqual({ ok: true });
    expect(query).toHaveBeenCalledTimes(polls);
    expect(log).toEqual(["disconnect@0", "connect@0"]);
  });

  it("gives up after 12 s of busy or failing replies, polling every 300 ms", async () => {
    let n = 0;
    const query = vi.fn(async () => {
      if (n++ % 2) throw "no reply";
      return status("disconnecting");
    });
    const { engine, log } = scriptedEngine([null]);
    expect(await reconnectOnce({ ...engine, status: query })).toEqual({ ok: true });
    expect(log).toEqual(["disconnect@0", "connect@12000"]);
    expect(query).toHaveBeenCalledTimes(40);
  });

  it("fails at once without a server, sending nothing", async () => {
    const { engine, log } = scriptedEngine([null]);
    const runner = createConnectionRunner(engine, IDLE);
    await expect(runner.reconnect(null)).rejects.toBe("Select a server first.");
    expect(log).toEqual([]);
  });

  it("answers the last error of three attempts", async () => {
    const { engine } = scriptedEngine(["one", "two", "three"]);
    expect(await reconnectOnce(engine)).toEqual({ ok: false, error: "three" });
  });
});
