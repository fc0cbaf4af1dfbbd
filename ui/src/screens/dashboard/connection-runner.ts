// Carries out the effects of the connection machine (connection.ts): calls
// the engine, sets the timers, and feeds every outcome back as an event. It
// holds the current state for the dashboard to draw, and outlives the
// dashboard: an attempt that runs when the user leaves the screen still
// ends as the machine says, the same way the engine's command would.

import type { ServerInfoResult, VpnStatus } from "../../bridge/types";
import { next, type ConnectionEvent, type ConnectionState, type Effect } from "./connection";

export interface ConnectionCalls {
  connect: (vpnServerId: number, ipId: number, vpnType: number) => Promise<unknown>;
  disconnect: () => Promise<unknown>;
  status: () => Promise<VpnStatus>;
}

/** One status query through the dashboard's poller; settles when it has, never fails. */
export type Refresh = () => Promise<void>;

export interface ConnectionRunner {
  state: () => ConnectionState;
  send: (event: ConnectionEvent) => void;
  /** The kill switch's reconnect: resolves when the tunnel is up again, rejects with the error's text. */
  reconnect: (server: ServerInfoResult | null) => Promise<void>;
  subscribe: (listener: () => void) => () => void;
  /** The poller to refresh through while the dashboard is shown; without one a refresh settles at once. */
  setRefresh: (refresh: Refresh | null) => void;
  /** Queries the status once out of turn (after the kill switch changed), if a poller is set. */
  refreshStatus: () => void;
}

export function createConnectionRunner(
  calls: ConnectionCalls,
  initial: ConnectionState,
  now: () => number = Date.now,
): ConnectionRunner {
  let state = initial;
  let refresh: Refresh | null = null;
  const listeners = new Set<() => void>();
  const reconnects: { resolve: () => void; reject: (text: string) => void }[] = [];

  const send = (event: ConnectionEvent) => {
    const step = next(state, event);
    if (step.state !== state) {
      state = step.state;
      for (const listener of [...listeners]) listener();
    }
    for (const effect of step.effects) run(effect);
  };

  const run = (effect: Effect) => {
    switch (effect.kind) {
      case "connect": {
        const { vpnServerId, ipId, vpnType } = effect.server;
        calls.connect(vpnServerId, ipId, vpnType).then(
          () => send({ kind: "connect-answered", failure: null }),
          (error: unknown) => send({ kind: "connect-answered", failure: { error } }),
        );
        return;
      }
      case "disconnect":
        calls.disconnect().then(
          () => send({ kind: "disconnect-answered", failure: null, atMs: now() }),
          (error: unknown) => send({ kind: "disconnect-answered", failure: { error }, atMs: now() }),
        );
        return;
      case "query-status":
        calls.status().then(
          (reply) => send({ kind: "idle-reply", engine: reply.state, atMs: now() }),
          () => send({ kind: "idle-reply", engine: null, atMs: now() }),
        );
        return;
      case "wait":
        setTimeout(() => send({ kind: "timer", atMs: now() }), effect.ms);
        return;
      case "refresh":
        void (refresh?.() ?? Promise.resolve()).finally(() => send({ kind: "refreshed" }));
        return;
      case "reconnected": {
        const waiting = reconnects.shift();
        if (!waiting) return;
        if (effect.error === null) waiting.resolve();
        else waiting.reject(effect.error);
      }
    }
  };

  return {
    state: () => state,
    send,
    reconnect: (server) =>
      new Promise<void>((resolve, reject) => {
        reconnects.push({ resolve, reject });
        send({ kind: "reconnect", server });
      }),
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    setRefresh: (given) => {
      refresh = given;
    },
    refreshStatus: () => void refresh?.(),
  };
}
