// The server list: search, filters, favourites and the choice of a server.

import type { ServerListScreenProps } from "../../app/screen-props";

export function ServerListScreen(_props: ServerListScreenProps) {
  return <section data-screen="servers" className="h-full w-full" />;
}
