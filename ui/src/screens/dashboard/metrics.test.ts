import { describe, expect, it } from "vitest";
import type { VpnState, VpnStatus } from "../../bridge/types";
import { connectedSeconds, formatClock, formatSize, formatSpeed, nextSpeed, NO_SPEED } from "./metrics";

const status = (state: VpnState, bytesRx: number, bytesTx: number): VpnStatus => ({
  state, bytesRx, bytesTx, connectedSinceMs: null, error: null, killSwitch: false,
});

describe("speed", () => {
  const sample = { atMs: 10_000, bytesRx: 1000, bytesTx: 500 };
  const held = { downBps: 7, upBps: 3 };
  it.each([
    ["no previous sample", null, status("connected", 5000, 5000), 11_000, NO_SPEED],
    ["one second later", sample, status("connected", 3048, 1524), 11_000, { downBps: 2048, upBps: 1024 }],
    ["half a second later", sample, status("connected", 2000, 1000), 10_500, { downBps: 2000, upBps: 1000 }],
    ["50 ms later: the speed stays", sample, status("connected", 9000, 9000), 10_050, held],
    ["counters that drop: 0, never negative", sample, status("connected", 10, 600), 11_000, { downBps: 0, upBps: 100 }],
    ["not connected: 0", sample, status("connecting", 9000, 9000), 11_000, NO_SPEED],
  ])("%s", (_name, previous, reply, now, expected) => {
    expect(nextSpeed(previous, reply, now, held)).toEqual(expected);
  });
});

describe("formats", () => {
  it.each([
    [0, "—"], [-5, "—"], [0.4, "0 B/s"], [1023, "1023 B/s"], [1536, "1.5 KB/s"],
    [1024 * 1024 - 1, "1024.0 KB/s"], [1024 * 1024, "1.00 MB/s"], [5 * 1024 ** 3, "5120.00 MB/s"],
  ])("speed %d B/s is %j", (bps, text) => expect(formatSpeed(bps)).toBe(text));

  it.each([
    [0, "0 B"], [1, "1 B"], [1023, "1023 B"], [1536, "1.5 KB"], [1048576, "1.00 MB"],
    [1073741824, "1.00 GB"], [3 * 1024 ** 4, "3072.00 GB"],
  ])("size %d bytes is %j", (bytes, text) => expect(formatSize(bytes)).toBe(text));

  it.each([
    [0, "00:00:00"], [59, "00:00:59"], [3725, "01:02:05"], [86_400, "24:00:00"], [360_000, "100:00:00"],
  ])("clock of %d s is %j", (s, text) => expect(formatClock(s)).toBe(text));
});

describe("connected seconds", () => {
  it.each([
    [null, 50_000, 0],
    [10_000, 13_999, 3],
    [10_000, 9_000, 0],
  ])("since %j at %d ms is %d", (since, clock, seconds) => expect(connectedSeconds(since, clock)).toBe(seconds));
});
