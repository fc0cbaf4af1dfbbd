import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startAddressRun } from "./public-address";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(0);
});
afterEach(() => vi.useRealTimers());

/** Runs one schedule against scripted answers (null: a failed query); logs when each query is made. */
async function run(baseline: string | null, answers: (string | null)[]) {
  const asked: number[] = [];
  const shown: string[] = [];
  const query = async () => {
    asked.push(Date.now());
    const answer = answers.shift();
    if (answer == null) throw "no address";
    return answer;
  };
  startAddressRun({ baseline, query, onAddress: (a) => shown.push(a) });
  await vi.runAllTimersAsync();
  return { asked, shown };
}

describe("public-address schedule", () => {
  it.each([
    ["a fresh showing ends on the first answer", null, ["1.1.1.1"], [400], ["1.1.1.1"]],
    ["a fresh showing retries failures", null, [null, "1.1.1.1"], [400, 1500], ["1.1.1.1"]],
    ["four failures leave nothing shown", null, [null, null, null, null, "x"], [400, 1500, 3500, 6000], []],
    ["after a change it settles on the first different address", "1.1.1.1", ["1.1.1.1", "9.9.9.9"], [400, 1500], ["1.1.1.1", "9.9.9.9"]],
    ["an unchanged address is asked four times and shown", "1.1.1.1", ["1.1.1.1", "1.1.1.1", "1.1.1.1", "1.1.1.1", "x"], [400, 1500, 3500, 6000], ["1.1.1.1", "1.1.1.1", "1.1.1.1", "1.1.1.1"]],
  ])("%s", async (_name, baseline, answers, asked, shown) => {
    expect(await run(baseline, answers)).toEqual({ asked, shown });
  });

  it("a cancelled run makes no more queries and drops its late answer", async () => {
    let release: (a: string) => void = () => {};
    const query = vi.fn(() => new Promise<string>((r) => { release = r; }));
    const onAddress = vi.fn();
    const first = startAddressRun({ baseline: "1.1.1.1", query, onAddress });
    await vi.advanceTimersByTimeAsync(400);
    first.cancel();
    release("1.1.1.1");
    await vi.runAllTimersAsync();
    expect(query).toHaveBeenCalledTimes(1);
    expect(onAddress).not.toHaveBeenCalled();
    const idle = startAddressRun({ baseline: null, query, onAddress });
    idle.cancel();
    await vi.runAllTimersAsync();
    expect(query).toHaveBeenCalledTimes(1);
  });
});
