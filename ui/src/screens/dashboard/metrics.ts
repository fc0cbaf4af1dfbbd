// The dashboard's numbers: transfer speed from two status samples, the time
// connected, and the display formats for speeds, sizes and the clock.

import type { VpnStatus } from "../../bridge/types";

export const SPEED_SAMPLE_MIN_S = 0.05;

export interface Speed {
  downBps: number;
  upBps: number;
}

export interface Sample {
  atMs: number;
  bytesRx: number;
  bytesTx: number;
}

export const NO_SPEED: Speed = { downBps: 0, upBps: 0 };

/**
 * The speed after a status reply at `nowMs`. Only a connected state has a
 * speed; samples closer than the minimum keep the speed as it was (their
 * quotient is noise), and counters that went down (a new tunnel) give 0.
 */
export function nextSpeed(previous: Sample | null, status: VpnStatus, nowMs: number, speed: Speed): Speed {
  if (!previous || status.state !== "connected") return NO_SPEED;
  const dt = (nowMs - previous.atMs) / 1000;
  if (dt <= SPEED_SAMPLE_MIN_S) return speed;
  return {
    downBps: Math.max(0, (status.bytesRx - previous.bytesRx) / dt),
    upBps: Math.max(0, (status.bytesTx - previous.bytesTx) / dt),
  };
}

export function connectedSeconds(connectedSinceMs: number | null, clockMs: number): number {
  if (connectedSinceMs === null) return 0;
  return Math.max(0, Math.floor((clockMs - connectedSinceMs) / 1000));
}

const KIB = 1024;
const MIB = KIB * 1024;
const GIB = MIB * 1024;

export function formatSpeed(bps: number): string {
  if (!(bps > 0)) return "—";
  if (bps < KIB) return `${bps.toFixed(0)} B/s`;
  if (bps < MIB) return `${(bps / KIB).toFixed(1)} KB/s`;
  return `${(bps / MIB).toFixed(2)} MB/s`;
}

export function formatSize(bytes: number): string {
  if (bytes === 0) return "0 B";
  if (bytes < KIB) return `${bytes.toFixed(0)} B`;
  if (bytes < MIB) return `${(bytes / KIB).toFixed(1)} KB`;
  if (bytes < GIB) return `${(bytes / MIB).toFixed(2)} MB`;
  return `${(bytes / GIB).toFixed(2)} GB`;
}

const two = (n: number) => String(n).padStart(2, "0");

export function formatClock(totalSeconds: number): string {
  const hours = Math.floor(totalSeconds / 3600);
  const minutes = Math.floor((totalSeconds % 3600) / 60);
  const seconds = totalSeconds % 60;
  return `${two(hours)}:${two(minutes)}:${two(seconds)}`;
}
