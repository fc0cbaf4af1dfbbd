import { describe, expect, it, vi } from "vitest";
import { reconnectAndEnable, runKillSwitchAction, switchDecision } from "./kill-switch";

describe("kill-switch switch", () => {
  it.each([
    [true, true, { kind: "confirm" }],
    [true, false, { kind: "send", enabled: true }],
    [false, true, { kind: "send", enabled: false }],
    [false, false, { kind: "send", enabled: false }],
  ] as const)("turned %s while connected=%s", (on, connected, expected) => {
    expect(switchDecision(on, connected)).toEqual(expected);
  });
});

function recorder(fail: { set?: string; reconnect?: string } = {}) {
  const calls: string[] = [];
  return {
    calls,
    setKillSwitch: async (enabled: boolean) => {
      calls.push(`set(${enabled})`);
      if (fail.set) throw fail.set;
    },
    reconnect: async () => {
      calls.push("reconnect");
      if (fail.reconnect) throw new Error(fail.reconnect);
    },
  };
}

async function runReconnect(fail: { set?: string; reconnect?: string }) {
  const engine = recorder(fail);
  const events: string[] = [];
  await runKillSwitchAction(() => reconnectAndEnable(engine), {
    setBusy: (b) => events.push(`busy=${b}`),
    setError: (e) => events.push(`error=${e}`),
    onChanged: () => events.push("changed"),
  });
  return { calls: engine.calls, events };
}

describe("Reconnect & enable", () => {
  it.each([
    ["both succeed", {}, ["set(true)", "reconnect"], ["busy=true", "error=null", "changed", "busy=false"]],
    ["the switch fails: no reconnect", { set: "kill switch: could not engage firewall (need privileges)" }, ["set(true)"],
      ["busy=true", "error=null", "error=kill switch: could not engage firewall (need privileges)", "busy=false"]],
    ["the reconnect fails", { reconnect: "Select a server first." }, ["set(true)", "reconnect"],
      ["busy=true", "error=null", "error=Select a server first.", "busy=false"]],
  ])("%s", async (_name, fail, calls, events) => {
    expect(await runReconnect(fail)).toEqual({ calls, events });
  });

  it("reports a non-text failure by its text form", async () => {
    const setError = vi.fn();
    await runKillSwitchAction(async () => { throw 42; }, { setBusy: () => {}, setError, onChanged: () => {} });
    expect(setError).toHaveBeenLastCalledWith("42");
  });
});
