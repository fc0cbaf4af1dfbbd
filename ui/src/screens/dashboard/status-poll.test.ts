import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DISCONNECTED_STATUS, type VpnState, type VpnStatus } from "../../bridge/types";
import { startStatusPolling } from "./status-poll";

const status = (state: VpnState): VpnStatus => ({ ...DISCONNECTED_STATUS, state });

/** A query whose replies the test releases one by one, in any order. */
function manualQuery() {
  const pending: ((s: VpnStatus) => void)[] = [];
  const fails: ((e: unknown) => void)[] = [];
  const query = vi.fn(
    () => new Promise<VpnStatus>((resolve, reject) => {
      pending.push(resolve);
      fails.push(reject);
    }),
  );
  return { query, answer: (i: number, s: VpnStatus) => pending[i]!(s), fail: (i: number) => fails[i]!("no reply") };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("status polling", () => {
  it("queries at once and then every second, without waiting for answers", async () => {
    const { query } = manualQuery();
    const poller = startStatusPolling(query, () => {});
    expect(query).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(999);
    expect(query).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(query).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(3000);
    expect(query).toHaveBeenCalledTimes(5);
    poller.stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(query).toHaveBeenCalledTimes(5);
  });

  it.each([
    ["in order", [0, 1, 2], ["connected", "disconnecting", "disconnected"]],
    ["an old connected after a newer disconnected", [1, 0, 2], ["disconnecting", "disconnected"]],
    ["the newest first", [2, 1, 0], ["disconnected"]],
  ] as const)("applies replies answered %s only when newer", async (_name, order, applied) => {
    const { query, answer } = manualQuery();
    const seen: VpnState[] = [];
    const poller = startStatusPolling(query, (s) => seen.push(s.state));
    await vi.advanceTimersByTimeAsync(2000);
    const states: VpnState[] = ["connected", "disconnecting", "disconnected"];
    for (const i of order) {
      answer(i, status(states[i]!));
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(seen).toEqual(applied);
    poller.stop();
  });

  it("ignores a failed query and keeps the last status", async () => {
    const { query, answer, fail } = manualQuery();
    const seen: VpnState[] = [];
    const poller = startStatusPolling(query, (s) => seen.push(s.state));
    answer(0, status("connected"));
    await vi.advanceTimersByTimeAsync(1000);
    fail(1);
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual(["connected"]);
    poller.stop();
  });

  it("drops replies that arrive after it was stopped", async () => {
    const { query, answer } = manualQuery();
    const apply = vi.fn();
    const poller = startStatusPolling(query, apply);
    poller.stop();
    answer(0, status("connected"));
    await vi.advanceTimersByTimeAsync(0);
    expect(apply).not.toHaveBeenCalled();
  });

  it("orders a refresh with the scheduled polls", async () => {
    const { query, answer } = manualQuery();
    const seen: VpnState[] = [];
    const poller = startStatusPolling(query, (s) => seen.push(s.state));
    void poller.refresh(); // query 1, issued after the first scheduled one
    answer(1, status("connected"));
    await vi.advanceTimersByTimeAsync(0);
    answer(0, status("disconnected"));
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual(["connected"]);
    poller.stop();
  });
});
