// Which server is selected when login data arrive: the user's last server
// while the account still lists it, else the first WireGuard server, else the
// first server; with no servers the selection stays as it was.

import type { LoginResult } from "../bridge/types";
import { serverKey } from "./server-key";

const WIREGUARD = 5;

export function chooseServer(loginData: LoginResult, lastServer: string | null, current: string): string {
  const servers = loginData.servers ?? [];
  if (lastServer !== null && servers.some((s) => serverKey(s) === lastServer)) return lastServer;
  const chosen = servers.find((s) => s.vpnType === WIREGUARD) ?? servers[0];
  return chosen ? serverKey(chosen) : current;
}
