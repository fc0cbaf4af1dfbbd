// Status polling while the dashboard is shown: one query at once and then
// one every period, each started on schedule whether or not the previous
// one has answered. Queries can therefore overlap and answer out of order;
// each carries a sequence number and a reply older than the newest one
// applied is dropped, so a late "connected" cannot overwrite a newer
// "disconnected". After stop() no reply is applied at all.

import type { VpnStatus } from "../../bridge/types";

export const STATUS_PERIOD_MS = 1000;

export interface StatusPoller {
  /** Queries once, outside the schedule, under the same ordering guard. */
  refresh(): Promise<void>;
  stop(): void;
}

export function startStatusPolling(
  query: () => Promise<VpnStatus>,
  apply: (status: VpnStatus) => void,
  periodMs = STATUS_PERIOD_MS,
): StatusPoller {
  let issued = 0;
  let applied = 0;
  let stopped = false;

  const poll = async () => {
    const sequence = ++issued;
    let status: VpnStatus;
    try {
      status = await query();
    } catch {
      return; // a failed query changes nothing
    }
    if (stopped || sequence < applied) return;
    applied = sequence;
    apply(status);
  };

  void poll();
  const timer = setInterval(() => void poll(), periodMs);
  return {
    refresh: poll,
    stop() {
      stopped = true;
      clearInterval(timer);
    },
  };
}
