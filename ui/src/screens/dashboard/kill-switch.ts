// The kill-switch control's rules. Turning it on around a live tunnel asks
// first, because the firewall is best built around a fresh tunnel; turning
// it off, or on while nothing is connected, goes to the engine at once.

import { errorText } from "../../bridge/transport";

export type SwitchDecision = { kind: "send"; enabled: boolean } | { kind: "confirm" };

export function switchDecision(turnOn: boolean, connected: boolean): SwitchDecision {
  if (turnOn && connected) return { kind: "confirm" };
  return { kind: "send", enabled: turnOn };
}

export interface KillSwitchCalls {
  setKillSwitch: (enabled: boolean) => Promise<unknown>;
  reconnect: () => Promise<void>;
}

/**
 * "Reconnect & enable": the switch first, then the reconnect, so that the
 * engine engages it around the new tunnel the moment that tunnel is up. The
 * switch guards no bring-up and no reconnect: from the old tunnel's teardown
 * until the new one is up, nothing blocks traffic outside the tunnel.
 */
export async function reconnectAndEnable(calls: KillSwitchCalls): Promise<void> {
  await calls.setKillSwitch(true);
  await calls.reconnect();
}

export interface ActionHooks {
  setBusy: (busy: boolean) => void;
  setError: (text: string | null) => void;
  onChanged: () => void;
}

/** Runs one action of the control: busy while it runs, its failure kept as the error text. */
export async function runKillSwitchAction(action: () => Promise<unknown>, hooks: ActionHooks): Promise<void> {
  hooks.setBusy(true);
  hooks.setError(null);
  try {
    await action();
    hooks.onChanged();
  } catch (error) {
    hooks.setError(errorText(error));
  } finally {
    hooks.setBusy(false);
  }
}
