// The vocabulary that the dashboard, the server list and the sidebar share:
// server keys, plan names, tunnel types and their protocol groups, the
// recognition of upgrade errors and the contents of the upgrade prompt.

import type { ServerInfoResult } from "../bridge/types";
import { VPN_TYPE } from "./vpn-types";

/** The page's name of one server entry: "{vpnServerId}-{ipId}". */
export const serverKey = (server: Pick<ServerInfoResult, "vpnServerId" | "ipId">): string =>
  `${server.vpnServerId}-${server.ipId}`;

interface Plan {
  name: string;
  /** Shown with the amber badge of a paid plan. */
  paid: boolean;
  free: boolean;
}

const PLANS: Record<number, Plan> = {
  1: { name: "Card", paid: true, free: false },
  2: { name: "Premium", paid: true, free: false },
  3: { name: "Free", paid: false, free: true },
};

const UNKNOWN_PLAN: Plan = { name: "Unknown", paid: false, free: false };

export const planOf = (userType: number): Plan => PLANS[userType] ?? UNKNOWN_PLAN;

export type Emblem = "openvpn" | "openconnect" | "shadowsocks" | "wireguard";

export interface TunnelType {
  label: string;
  /** A CSS colour; the text colour for types the page does not know. */
  colour: string;
  emblem: Emblem;
  /** Key of the protocol group, or null for a type outside every group. */
  group: number | null;
}

const TUNNEL_TYPES: Record<number, TunnelType> = {
  [VPN_TYPE.openvpnUdp]: { label: "OpenVPN UDP", colour: "#ea7e20", emblem: "openvpn", group: VPN_TYPE.openvpnUdp },
  [VPN_TYPE.openconnect]: { label: "OpenConnect", colour: "#1b6ac6", emblem: "openconnect", group: VPN_TYPE.openconnect },
  [VPN_TYPE.shadowsocks]: { label: "Shadowsocks", colour: "#3b9c7a", emblem: "shadowsocks", group: VPN_TYPE.shadowsocks },
  [VPN_TYPE.wireguard]: { label: "WireGuard", colour: "#88171a", emblem: "wireguard", group: VPN_TYPE.wireguard },
  [VPN_TYPE.openvpnTcp]: { label: "OpenVPN TCP", colour: "#ea7e20", emblem: "openvpn", group: VPN_TYPE.openvpnUdp },
};

const OTHER_TYPE: TunnelType = { label: "VPN", colour: "currentColor", emblem: "openvpn", group: null };

export const tunnelType = (vpnType: number): TunnelType => TUNNEL_TYPES[vpnType] ?? OTHER_TYPE;

/** The types that the page lists and connects to. */
export const SUPPORTED_TYPES: readonly number[] = [
  VPN_TYPE.wireguard,
  VPN_TYPE.shadowsocks,
  VPN_TYPE.openvpnUdp,
  VPN_TYPE.openvpnTcp,
  VPN_TYPE.openconnect,
];

export const isSupportedType = (vpnType: number) => SUPPORTED_TYPES.includes(vpnType);

export interface ProtocolGroup {
  key: number;
  label: string;
  members: readonly number[];
}

/** A group's key is the type whose emblem and colour it is drawn with. */
export const PROTOCOL_GROUPS: readonly ProtocolGroup[] = [
  { key: VPN_TYPE.openvpnUdp, label: "OpenVPN", members: [VPN_TYPE.openvpnUdp, VPN_TYPE.openvpnTcp] },
  { key: VPN_TYPE.openconnect, label: "OpenConnect", members: [VPN_TYPE.openconnect] },
  { key: VPN_TYPE.shadowsocks, label: "Shadowsocks", members: [VPN_TYPE.shadowsocks] },
  { key: VPN_TYPE.wireguard, label: "WireGuard", members: [VPN_TYPE.wireguard] },
];

export interface UpgradeContents {
  title: string;
  message: string;
}

export function expiredContents(endDate: string | null | undefined): UpgradeContents {
  return {
    title: "Subscription expired",
    message: endDate
      ? `Your plan ended on ${endDate}. Renew it to keep connecting to the VPN.`
      : "Your plan has ended. Renew it to keep connecting to the VPN.",
  };
}

export const PREMIUM_CONTENTS: UpgradeContents = {
  title: "Premium server",
  message: "This server is not available on your plan. Upgrade to unlock every location.",
};

export const upgradeRequiredContents = (message: string): UpgradeContents => ({
  title: "Upgrade required",
  message,
});

const UPGRADE_PREFIX = "UPGRADE_REQUIRED:";

/**
 * The message of an upgrade error: what follows "UPGRADE_REQUIRED:" at the
 * start of the error's text, trimmed; null for every other error. An empty
 * rest is returned as "" so callers can tell it from a plain error.
 */
export function upgradeMessage(error: unknown): string | null {
  const text = typeof error === "string" ? error : messageOf(error);
  return text.startsWith(UPGRADE_PREFIX) ? text.slice(UPGRADE_PREFIX.length).trim() : null;
}

function messageOf(error: unknown): string {
  if (error !== null && typeof error === "object" && "message" in error) {
    const { message } = error;
    if (typeof message === "string") return message;
  }
  return "";
}
