// JSON records that commands hand to the page, as the native side writes
// them (camelCase members). Only the members the page reads are typed.

export type SecureStatus = "ok" | "needs_decision";

export interface UserInfoResult {
  userName: string;
  userType: number;
  isExpired: boolean;
  daysRemaining: number | null;
  expiryDateText: string | null;
}

export interface ServerInfoResult {
  vpnServerId: number;
  ipId: number;
  countryName: string;
  countryShortCode: string;
  serverName: string;
  serverCity: string;
  vpnType: number;
  isFree: number;
  isGaming: number;
  isOnlineStream: number;
  priority: number;
}

export interface LoginResult {
  userInfo: UserInfoResult;
  servers: ServerInfoResult[];
}

export interface OtpResult {
  isLoginSuccess: boolean;
  loginData: LoginResult | null;
}

export type VpnState = "disconnected" | "connecting" | "connected" | "disconnecting" | "error";

export interface VpnStatus {
  state: VpnState;
  bytesRx: number;
  bytesTx: number;
  connectedSinceMs: number | null;
  error: string | null;
  killSwitch: boolean;
}

/** No tunnel and no kill switch: the status the page assumes before the engine has answered, or when it cannot. */
export const DISCONNECTED_STATUS: VpnStatus = {
  state: "disconnected",
  bytesRx: 0,
  bytesTx: 0,
  connectedSinceMs: null,
  error: null,
  killSwitch: false,
};

export type SplitAction = "tunnel" | "bypass";

export interface SplitRule {
  value: string;
  action: SplitAction;
}

export interface SplitApp {
  id: string;
  action: SplitAction;
}

export interface SplitPolicy {
  defaultAction: SplitAction;
  nets: SplitRule[];
  apps: SplitApp[];
}
