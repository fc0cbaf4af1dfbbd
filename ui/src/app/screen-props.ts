// What the page shell hands to the two signed-in screens. The shell owns
// this state; the screens report back only through the callbacks.

import type { LoginResult, ServerInfoResult } from "../bridge/types";
import type { View } from "./views";

export interface NavigationParameters {
  email?: string;
  otpContext?: string;
}

export type NavigateFn = (view: View, parameters?: NavigationParameters) => void;

export interface DashboardScreenProps {
  onNavigate: NavigateFn;
  onLogout: () => void;
  connected: boolean;
  setConnected: (connected: boolean) => void;
  /** The server the dashboard shows and connects to; the server list sets it. */
  selectedServer: ServerInfoResult | null;
  loginData: LoginResult | null;
  /** The user picked a server in the list and confirmed: connect to it as the dashboard opens. */
  pendingAutoConnect: boolean;
  /** The dashboard has taken the auto-connect request. */
  onAutoConnectHandled: () => void;
}

export interface ServerListScreenProps {
  onNavigate: NavigateFn;
  onLogout: () => void;
  connected: boolean;
  loginData: LoginResult | null;
  servers: ServerInfoResult[];
  onConnectServer: (server: ServerInfoResult) => void;
  onSync: () => Promise<void>;
}
