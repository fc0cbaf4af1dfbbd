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
  selectedServerId: string;
  loginData: LoginResult | null;
  pendingAutoConnect: string | null;
  onAutoConnectHandled: () => void;
}

export interface ServerListScreenProps {
  onNavigate: NavigateFn;
  onLogout: () => void;
  connected: boolean;
  loginData: LoginResult | null;
  servers: ServerInfoResult[];
  selectedServerId: string;
  onConnectServer: (serverKey: string) => void;
  onSync: () => Promise<void>;
}
