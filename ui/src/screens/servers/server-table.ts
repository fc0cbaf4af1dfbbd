// The server list's tables: which servers are listed, which are locked for
// the account's plan, what the search and filters keep, and how the kept
// servers are grouped by country and city.

import type { LoginResult, ServerInfoResult } from "../../bridge/types";
import { isSupportedType, PROTOCOL_GROUPS, serverKey } from "../../plans/plans";

export type Category = "all" | "favourite" | "streaming" | "gaming";

export const availableServers = (servers: readonly ServerInfoResult[]) =>
  servers.filter((s) => isSupportedType(s.vpnType));

/** Every server once the plan has ended; for a Free plan, those not marked free. */
export function isLocked(server: ServerInfoResult, loginData: LoginResult | null): boolean {
  const info = loginData?.userInfo;
  if (!info) return false;
  if (info.isExpired) return true;
  return info.userType === 3 && server.isFree !== 1;
}

export interface Filters {
  search: string;
  category: Category;
  group: number | null;
  favourites: ReadonlySet<string>;
}

export function filterServers(servers: readonly ServerInfoResult[], filters: Filters): ServerInfoResult[] {
  const query = filters.search.trim().toLowerCase();
  const members = PROTOCOL_GROUPS.find((g) => g.key === filters.group)?.members;
  return servers.filter((s) => {
    if (filters.group !== null && !members?.includes(s.vpnType)) return false;
    if (filters.category === "favourite" && !filters.favourites.has(serverKey(s))) return false;
    if (filters.category === "streaming" && s.isOnlineStream !== 1) return false;
    if (filters.category === "gaming" && s.isGaming !== 1) return false;
    if (query !== "") {
      const fields = [s.serverName, s.countryName, s.serverCity];
      if (!fields.some((f) => (f ?? "").toLowerCase().includes(query))) return false;
    }
    return true;
  });
}

export interface CityGroup {
  /** The open-set entry of the city: "{country}__{city}". */
  id: string;
  name: string;
  servers: ServerInfoResult[];
}

export interface CountryGroup {
  name: string;
  code: string;
  count: number;
  cities: CityGroup[];
}

const collator = new Intl.Collator();

export function groupServers(servers: readonly ServerInfoResult[]): CountryGroup[] {
  const countries = new Map<string, { code: string; cities: Map<string, ServerInfoResult[]> }>();
  for (const server of servers) {
    const country = server.countryName || "Unknown";
    const city = server.serverCity || "—";
    let entry = countries.get(country);
    if (!entry) {
      entry = { code: server.countryShortCode, cities: new Map() };
      countries.set(country, entry);
    }
    const list = entry.cities.get(city);
    if (list) list.push(server);
    else entry.cities.set(city, [server]);
  }
  return [...countries.entries()]
    .sort(([a], [b]) => collator.compare(a, b))
    .map(([name, { code, cities }]) => {
      const cityGroups = [...cities.entries()]
        .sort(([a], [b]) => collator.compare(a, b))
        // Array.prototype.sort is stable, so equal priorities keep their order.
        .map(([city, list]) => ({ id: `${name}__${city}`, name: city, servers: [...list].sort((x, y) => x.priority - y.priority) }));
      return { name, code, count: cityGroups.reduce((n, c) => n + c.servers.length, 0), cities: cityGroups };
    });
}
