// Launch at login: the switch shows the state the shell reports, and a flip
// shows the new position at once, falling back to the old one when the
// shell refuses.

import { errorText } from "../bridge/transport";

export interface LaunchState {
  enabled: boolean;
  error: string | null;
}

export interface LaunchCalls {
  isEnabled: () => Promise<boolean>;
  set: (enabled: boolean) => Promise<boolean>;
}

export async function loadLaunchState(calls: LaunchCalls): Promise<LaunchState> {
  try {
    return { enabled: Boolean(await calls.isEnabled()), error: null };
  } catch (error) {
    return { enabled: false, error: errorText(error) };
  }
}

/** Flips the switch to `wanted`: `show` gets the optimistic state first, then the outcome. */
export async function flipLaunchAtLogin(calls: LaunchCalls, wanted: boolean, show: (s: LaunchState) => void): Promise<void> {
  show({ enabled: wanted, error: null });
  try {
    show({ enabled: Boolean(await calls.set(wanted)), error: null });
  } catch (error) {
    show({ enabled: !wanted, error: errorText(error) });
  }
}
