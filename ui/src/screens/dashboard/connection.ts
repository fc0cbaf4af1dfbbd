// The page's side of the connection, as one state machine: what the page is
// doing about the tunnel (nothing, connecting with its attempt, taking a
// tunnel down, waiting until the engine is idle, pausing between attempts,
// confirming the result), and what the user last has to see of it (the
// error line, the upgrade prompt). `next` is pure: it answers the new state
// and the effects to carry out; connection-runner.ts carries them out and
// feeds their outcomes back as events.
//
// One connect makes up to three `vpn_connect` attempts for one server. An
// error that retrying cannot mend (connect.ts, STOP_TEXTS) ends it at once.
// Between attempts the tunnel is taken down, the engine given up to twelve
// seconds to become idle, and one more second to settle; after the last
// attempt nothing is taken down, so the engine's own state stays visible.
// Switching from a live tunnel (a pick in the server list, the kill switch's
// "Reconnect & enable") takes the tunnel down and waits the same way before
// its first attempt. The kill switch's reconnect runs in a machine of its
// own beside the page's (connection-runner.ts): it leaves the power button
// alone, and its outcome is the kill-switch control's to show.
//
// The busy look lasts from the start until the command has answered and,
// after a success, until one more status query has been answered: replies
// of queries asked while the command ran describe the engine as it was then,
// and the status poller drops any reply older than the one applied, so once
// the extra query has answered no earlier reply can undo it.

import { errorText } from "../../bridge/transport";
import type { LoginResult, ServerInfoResult, VpnState } from "../../bridge/types";
import type { UpgradeContents } from "../../plans/plans";
import { CONNECT_ATTEMPTS, IDLE_WAIT_LIMIT_MS, IDLE_WAIT_STEP_MS, isStopError, RETRY_PAUSE_MS } from "./connect";
import { autoConnectAction, connectFailure, powerAction, SELECT_SERVER_FIRST } from "./decisions";

/** Who asked for a connect: the page's own controls, or the kill switch, which shows the outcome itself. */
export type Origin = "page" | "kill-switch";

export interface Run {
  readonly server: ServerInfoResult;
  /** The attempt being made, or the one about to be made. */
  readonly attempt: number;
  readonly origin: Origin;
}

export type ConnectionState =
  | { kind: "idle" }
  | { kind: "failed"; text: string }
  | { kind: "asking"; prompt: UpgradeContents }
  /** A connect asked for from the server list, waiting for the engine's first status. */
  | { kind: "awaiting-status" }
  /** The page's own disconnect. */
  | { kind: "disconnecting" }
  /** The tunnel is being taken down before an attempt. */
  | { kind: "leaving"; run: Run }
  | { kind: "waiting"; run: Run; sinceMs: number }
  | { kind: "pausing"; run: Run }
  | { kind: "connecting"; run: Run }
  /** The command succeeded; one more status query is asked before the busy look ends. */
  | { kind: "confirming" };

export interface Failure {
  error: unknown;
}

export type ConnectionEvent =
  | { kind: "power"; engine: VpnState; account: LoginResult | null; server: ServerInfoResult | null }
  | { kind: "reconnect"; server: ServerInfoResult | null }
  /** A status reply of the poller, applied. */
  | { kind: "status"; engine: VpnState; account: LoginResult | null; server: ServerInfoResult | null }
  /** A command answered: `failure` holds what it was rejected with, null when it succeeded. */
  | { kind: "connect-answered"; failure: Failure | null }
  | { kind: "disconnect-answered"; failure: Failure | null; atMs: number }
  /** A status query of the idle wait answered; null when it failed. */
  | { kind: "idle-reply"; engine: VpnState | null; atMs: number }
  | { kind: "timer"; atMs: number }
  | { kind: "refreshed" }
  | { kind: "prompt-closed" };

export type Effect =
  | { kind: "connect"; server: ServerInfoResult }
  | { kind: "disconnect" }
  | { kind: "query-status" }
  | { kind: "wait"; ms: number }
  /** One status query through the poller, answered with "refreshed". */
  | { kind: "refresh" }
  /** The outcome of the kill switch's reconnect: null when the tunnel came up. */
  | { kind: "reconnected"; error: string | null };

export interface Step {
  state: ConnectionState;
  effects: Effect[];
}

export const IDLE: ConnectionState = { kind: "idle" };

/** The state a dashboard starts in: waiting for the first status when the server list asked to connect. */
export const initialConnection = (autoConnect: boolean): ConnectionState =>
  autoConnect ? { kind: "awaiting-status" } : IDLE;

const RESTING = new Set<ConnectionState["kind"]>(["idle", "failed", "asking"]);

/** While busy, the page runs a command of its own and a press of the button starts nothing. */
export const isBusy = (state: ConnectionState) => !RESTING.has(state.kind);

export const shownError = (state: ConnectionState) => (state.kind === "failed" ? state.text : null);
export const shownPrompt = (state: ConnectionState) => (state.kind === "asking" ? state.prompt : null);

const stay = (state: ConnectionState): Step => ({ state, effects: [] });
const connecting = (run: Run): Step => ({ state: { kind: "connecting", run }, effects: [{ kind: "connect", server: run.server }] });
const leaving = (run: Run): Step => ({ state: { kind: "leaving", run }, effects: [{ kind: "disconnect" }] });

/** The engine is idle (or the wait is over): the pause before a retry, else the attempt itself. */
const afterIdle = (run: Run): Step =>
  run.attempt > 1 ? { state: { kind: "pausing", run }, effects: [{ kind: "wait", ms: RETRY_PAUSE_MS }] } : connecting(run);

function failedRun(run: Run, text: string): Step {
  if (run.origin === "kill-switch") return { state: IDLE, effects: [{ kind: "reconnected", error: text }] };
  const failure = connectFailure(text);
  return stay("prompt" in failure ? { kind: "asking", prompt: failure.prompt } : { kind: "failed", text: failure.text });
}

const CONFIRMING: Step = { state: { kind: "confirming" }, effects: [{ kind: "refresh" }] };

function atRest(state: ConnectionState, event: ConnectionEvent): Step {
  switch (event.kind) {
    case "power": {
      const action = powerAction(event.engine, event.account, event.server);
      switch (action.kind) {
        case "disconnect":
          return { state: { kind: "disconnecting" }, effects: [{ kind: "disconnect" }] };
        case "prompt":
          return stay({ kind: "asking", prompt: action.contents });
        case "error":
          return stay({ kind: "failed", text: action.text });
        case "connect":
          return connecting({ server: action.server, attempt: 1, origin: "page" });
      }
      break;
    }
    case "reconnect":
      if (!event.server) return { state, effects: [{ kind: "reconnected", error: SELECT_SERVER_FIRST }] };
      return leaving({ server: event.server, attempt: 1, origin: "kill-switch" });
    case "prompt-closed":
      return state.kind === "asking" ? stay(IDLE) : stay(state);
  }
  return stay(state);
}

export function next(state: ConnectionState, event: ConnectionEvent): Step {
  if (!isBusy(state)) return atRest(state, event);
  // The running change decides the tunnel; the kill switch, already on,
  // is engaged around whatever tunnel it brings up.
  if (event.kind === "reconnect") return { state, effects: [{ kind: "reconnected", error: null }] };

  switch (state.kind) {
    case "awaiting-status": {
      if (event.kind !== "status") break;
      const action = autoConnectAction({ state: event.engine, server: event.server, loginData: event.account });
      switch (action.kind) {
        case "expired":
          return stay({ kind: "asking", prompt: action.contents });
        case "drop":
          return stay(IDLE);
        case "connect": {
          const run: Run = { server: action.server, attempt: 1, origin: "page" };
          return action.disconnectFirst ? leaving(run) : connecting(run);
        }
      }
      break;
    }
    case "disconnecting":
      if (event.kind !== "disconnect-answered") break;
      return event.failure === null ? CONFIRMING : stay({ kind: "failed", text: errorText(event.failure.error) });
    case "leaving":
      // A failed disconnect is no reason to stop: the wait and the attempt tell.
      if (event.kind !== "disconnect-answered") break;
      return { state: { kind: "waiting", run: state.run, sinceMs: event.atMs }, effects: [{ kind: "query-status" }] };
    case "waiting":
      if (event.kind === "idle-reply") {
        if (event.engine === "disconnected" || event.engine === "error") return afterIdle(state.run);
        return { state, effects: [{ kind: "wait", ms: IDLE_WAIT_STEP_MS }] };
      }
      if (event.kind === "timer") {
        if (event.atMs - state.sinceMs >= IDLE_WAIT_LIMIT_MS) return afterIdle(state.run);
        return { state, effects: [{ kind: "query-status" }] };
      }
      break;
    case "pausing":
      if (event.kind === "timer") return connecting(state.run);
      break;
    case "connecting": {
      if (event.kind !== "connect-answered") break;
      const { run } = state;
      if (event.failure === null) {
        return run.origin === "kill-switch" ? { state: IDLE, effects: [{ kind: "reconnected", error: null }] } : CONFIRMING;
      }
      const text = errorText(event.failure.error);
      if (isStopError(text) || run.attempt >= CONNECT_ATTEMPTS) return failedRun(run, text);
      return leaving({ ...run, attempt: run.attempt + 1 });
    }
    case "confirming":
      if (event.kind === "refreshed") return stay(IDLE);
      break;
  }
  return stay(state);
}
