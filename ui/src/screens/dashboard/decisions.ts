// What the dashboard does, decided from its inputs; the screen only carries
// the decisions out.

import { errorText } from "../../bridge/transport";
import type { LoginResult, ServerInfoResult, VpnState } from "../../bridge/types";
import {
  expiredContents,
  isSupportedType,
  serverKey,
  upgradeMessage,
  upgradeRequiredContents,
  type UpgradeContents,
} from "../../plans/plans";
import { VPN_TYPE } from "../../plans/vpn-types";

export const SELECT_SERVER_FIRST = "Select a server first.";
export const UNSUPPORTED_PROTOCOL =
  "This protocol isn’t supported yet. Pick a WireGuard, Shadowsocks, or OpenVPN server from the Servers tab.";

/** The key's entry, else the first WireGuard server, else the first server. */
export function selectedServer(servers: readonly ServerInfoResult[], key: string): ServerInfoResult | null {
  return (
    servers.find((s) => serverKey(s) === key) ??
    servers.find((s) => s.vpnType === VPN_TYPE.wireguard) ??
    servers[0] ??
    null
  );
}

export type PowerAction =
  | { kind: "disconnect" }
  | { kind: "prompt"; contents: UpgradeContents }
  | { kind: "error"; text: string }
  | { kind: "connect"; server: ServerInfoResult };

export function powerAction(
  state: VpnState,
  loginData: LoginResult | null,
  server: ServerInfoResult | null,
): PowerAction {
  if (state === "connected") return { kind: "disconnect" };
  const info = loginData?.userInfo;
  if (info?.isExpired) return { kind: "prompt", contents: expiredContents(info.expiryDateText) };
  if (!server) return { kind: "error", text: SELECT_SERVER_FIRST };
  if (!isSupportedType(server.vpnType)) return { kind: "error", text: UNSUPPORTED_PROTOCOL };
  return { kind: "connect", server };
}

/** An upgrade error with a message opens the prompt; anything else is shown as text. */
export function connectFailure(error: unknown): { prompt: UpgradeContents } | { text: string } {
  const message = upgradeMessage(error);
  if (message) return { prompt: upgradeRequiredContents(message) };
  return { text: errorText(error) };
}

export interface AutoConnectInputs {
  /** The engine's state in the first status reply after the request. */
  state: VpnState;
  server: ServerInfoResult | null;
  loginData: LoginResult | null;
}

export type AutoConnectAction =
  | { kind: "expired"; contents: UpgradeContents }
  | { kind: "drop" }
  | { kind: "connect"; server: ServerInfoResult; disconnectFirst: boolean };

/** What a connect asked for from the server list does, once the engine's first status has arrived. */
export function autoConnectAction(input: AutoConnectInputs): AutoConnectAction {
  const info = input.loginData?.userInfo;
  if (info?.isExpired) return { kind: "expired", contents: expiredContents(info.expiryDateText) };
  if (!input.server || !isSupportedType(input.server.vpnType)) return { kind: "drop" };
  return { kind: "connect", server: input.server, disconnectFirst: input.state !== "disconnected" };
}

export type PowerLook = "working" | "disconnecting" | "connected" | "idle";

export interface PowerInputs {
  /** The page's own connect or disconnect runs (connection.ts). */
  busy: boolean;
  /** An auto-connect request from the server list has not been carried out yet. */
  autoConnectPending: boolean;
  state: VpnState;
}

/**
 * What the power button shows. The busy look lasts from the click (or from
 * "Yes, connect" in the server list) until the attempt is over, whatever a
 * status reply meanwhile says; the engine's own "connecting" shows it too.
 */
export function powerLook({ busy, autoConnectPending, state }: PowerInputs): PowerLook {
  if (busy || autoConnectPending || state === "connecting") return "working";
  if (state === "disconnecting") return "disconnecting";
  if (state === "connected") return "connected";
  return "idle";
}
