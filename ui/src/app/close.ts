// The close confirmation: what it says for a tunnel status, and how the
// program ends. Closing the window never ends the program by itself; only
// quit_app does, after the user has confirmed.

import type { bridge } from "../bridge/commands";
import { DISCONNECTED_STATUS, type VpnStatus } from "../bridge/types";

export type CloseCommands = Pick<typeof bridge, "vpnStatus" | "vpnDisconnect" | "quitApp">;

/** A tunnel that is up or on its way, or a kill switch that holds traffic. */
export function isActiveConnection(status: VpnStatus): boolean {
  return (
    status.state === "connected" ||
    status.state === "connecting" ||
    status.state === "disconnecting" ||
    status.killSwitch === true
  );
}

export interface CloseTexts {
  title: string;
  description: string;
  cancel: string;
  confirm: string;
}

const ACTIVE_TEXTS: CloseTexts = {
  title: "Disconnect and quit Velk?",
  description:
    "Closing the window disconnects the VPN and quits Velk completely. You can reopen the app any time to reconnect.",
  cancel: "Stay connected",
  confirm: "Disconnect & quit",
};

const IDLE_TEXTS: CloseTexts = {
  title: "Quit Velk?",
  description:
    "You're not connected right now. Closing the window quits Velk completely — you can reopen the app any time.",
  cancel: "Cancel",
  confirm: "Quit",
};

export const closeTexts = (status: VpnStatus): CloseTexts =>
  isActiveConnection(status) ? ACTIVE_TEXTS : IDLE_TEXTS;

export async function statusForClose(cmds: CloseCommands): Promise<VpnStatus> {
  try {
    return await cmds.vpnStatus();
  } catch {
    return DISCONNECTED_STATUS;
  }
}

/** Disconnects, whatever the status said, and then ends the program. */
export async function disconnectAndQuit(cmds: CloseCommands): Promise<void> {
  await cmds.vpnDisconnect().catch(() => {});
  await cmds.quitApp().catch(() => {});
}

/**
 * Turns close requests into at most one open confirmation. Requests that
 * overlap only refresh the status of the one confirmation, and the answer
 * of the newest request wins over an older one that arrives later. Once the
 * user has confirmed, further requests are ignored until quit_app has
 * answered (it only answers when the program did not end).
 */
export function createCloseGuard(cmds: CloseCommands, show: (status: VpnStatus | null) => void) {
  let latest = 0;
  let quitting = false;
  return {
    async request(): Promise<void> {
      if (quitting) return;
      const ticket = ++latest;
      const status = await statusForClose(cmds);
      if (ticket === latest && !quitting) show(status);
    },
    cancel(): void {
      latest++;
      show(null);
    },
    async confirm(): Promise<void> {
      if (quitting) return;
      quitting = true;
      latest++;
      show(null);
      try {
        await disconnectAndQuit(cmds);
      } finally {
        quitting = false;
      }
    },
  };
}
