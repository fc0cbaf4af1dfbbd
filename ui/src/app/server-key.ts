// The page's name for one server entry: "{vpnServerId}-{ipId}".

import type { ServerInfoResult } from "../bridge/types";

export const serverKey = (server: Pick<ServerInfoResult, "vpnServerId" | "ipId">) =>
  `${server.vpnServerId}-${server.ipId}`;
