// A single-colour mark of a tunnel kind, drawn in its type colour.

import { Network, Send } from "lucide-react";
import { siOpenvpn, siWireguard } from "simple-icons";
import { tunnelType, type Emblem } from "./plans";

function BrandMark({ path, className }: { path: string; className: string }) {
  return (
    <svg viewBox="0 0 24 24" aria-hidden className={className} fill="currentColor">
      <path d={path} />
    </svg>
  );
}

function Mark({ emblem, className }: { emblem: Emblem; className: string }) {
  switch (emblem) {
    case "wireguard":
      return <BrandMark path={siWireguard.path} className={className} />;
    case "openvpn":
      return <BrandMark path={siOpenvpn.path} className={className} />;
    case "shadowsocks":
      return <Send aria-hidden className={className} />;
    case "openconnect":
      return <Network aria-hidden className={className} />;
  }
}

/** The emblem of a server's `vpnType` (or of a protocol group's key, which is one of its types). */
export function TunnelEmblem({ vpnType, className = "size-4" }: { vpnType: number; className?: string }) {
  const type = tunnelType(vpnType);
  return (
    <span data-emblem={type.emblem} className="inline-flex shrink-0" style={{ color: type.colour }}>
      <Mark emblem={type.emblem} className={className} />
    </span>
  );
}
