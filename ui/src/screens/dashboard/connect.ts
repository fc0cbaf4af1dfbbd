// Connecting with retries: up to three `vpn_connect` attempts for one
// server. An error that retrying cannot mend (an upgrade error, a time-out,
// refused credentials, a connection already up or superseded, a missing
// session or server) ends the routine at once. Between attempts the tunnel
// is taken down and the engine given time to settle; after the last attempt
// nothing is taken down, so the engine's own state stays visible.

import { errorText } from "../../bridge/transport";
import type { VpnStatus } from "../../bridge/types";

export const CONNECT_ATTEMPTS = 3;
export const RETRY_PAUSE_MS = 1000;
export const IDLE_WAIT_LIMIT_MS = 12_000;
export const IDLE_WAIT_STEP_MS = 300;

export const STOP_TEXTS = [
  "UPGRADE_REQUIRED:",
  "connection timed out",
  "authentication failed",
  "Already connected",
  "connection superseded",
  "Not logged in",
  "Selected server not found",
  "has no IP address",
] as const;

export const isStopError = (text: string) => STOP_TEXTS.some((stop) => text.includes(stop));

export interface EngineCalls {
  connect: (vpnServerId: number, ipId: number, vpnType: number) => Promise<unknown>;
  disconnect: () => Promise<unknown>;
  status: () => Promise<VpnStatus>;
}

export interface Clock {
  now: () => number;
  sleep: (ms: number) => Promise<void>;
}

export const realClock: Clock = {
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

export interface ConnectTarget {
  vpnServerId: number;
  ipId: number;
  vpnType: number;
}

/**
 * Polls the status until the engine is disconnected or in error, for at
 * most the idle-wait limit; a failed query counts as not idle. Never fails.
 */
export async function waitUntilIdle(engine: Pick<EngineCalls, "status">, clock: Clock): Promise<void> {
  const start = clock.now();
  while (clock.now() - start < IDLE_WAIT_LIMIT_MS) {
    try {
      const status = await engine.status();
      if (status.state === "disconnected" || status.state === "error") return;
    } catch {
      // not idle yet
    }
    await clock.sleep(IDLE_WAIT_STEP_MS);
  }
}

/** Resolves on the first successful attempt; rejects with the last error's text. */
export async function connectWithRetries(target: ConnectTarget, engine: EngineCalls, clock: Clock): Promise<void> {
  let last = "";
  for (let attempt = 1; attempt <= CONNECT_ATTEMPTS; attempt++) {
    try {
      await engine.connect(target.vpnServerId, target.ipId, target.vpnType);
      return;
    } catch (error) {
      last = errorText(error);
      if (isStopError(last)) break;
      if (attempt < CONNECT_ATTEMPTS) {
        await engine.disconnect().catch(() => {});
        await waitUntilIdle(engine, clock);
        await clock.sleep(RETRY_PAUSE_MS);
      }
    }
  }
  throw last;
}
