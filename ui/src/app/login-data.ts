// Which server is selected when login data arrive: the user's last server
// while the account still lists it, else the first WireGuard server, else the
// first server; with no servers the selection stays as it was.

import type { LoginResult } from "../bridge/types";
import { initialServerKey } from "../screens/servers/favourites";

export function chooseServer(loginData: LoginResult, lastServer: string | null, current: string): string {
  const chosen = initialServerKey(loginData.servers ?? [], lastServer);
  return chosen === "" ? current : chosen;
}
