// The dashboard: connection control and live status of the selected server.
// It alone polls the engine, and reports the connected flag to the shell.

import { ArrowDown, ArrowUp, ChevronRight, Clock, Database, Gauge, Globe, LoaderCircle, Power } from "lucide-react";
import { Tooltip } from "radix-ui";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import type { DashboardScreenProps } from "../../app/screen-props";
import { bridge } from "../../bridge/commands";
import { DISCONNECTED_STATUS, type ServerInfoResult, type VpnStatus } from "../../bridge/types";
import { CountryFlag } from "../../plans/CountryFlag";
import { TunnelEmblem } from "../../plans/TunnelEmblem";
import { UpgradePrompt } from "../../plans/UpgradePrompt";
import { Sidebar } from "../../sidebar/Sidebar";
import { AccountHeader } from "./AccountHeader";
import { IDLE, initialConnection, isBusy, shownError, shownPrompt } from "./connection";
import { createConnectionRunner, type ConnectionCalls } from "./connection-runner";
import "./dashboard.css";
import { powerLook } from "./decisions";
import { KillSwitchControl } from "./KillSwitchControl";
import { connectedSeconds, formatClock, formatSize, formatSpeed, nextSpeed, NO_SPEED, type Sample, type Speed } from "./metrics";
import { startAddressRun } from "./public-address";
import { startStatusPolling } from "./status-poll";

const CLOCK_PERIOD_MS = 500;

const ENGINE: ConnectionCalls = { connect: bridge.vpnConnect, disconnect: bridge.vpnDisconnect, status: bridge.vpnStatus };

const sameStatus = (a: VpnStatus, b: VpnStatus) =>
  a.state === b.state && a.bytesRx === b.bytesRx && a.bytesTx === b.bytesTx &&
  a.connectedSinceMs === b.connectedSinceMs && a.error === b.error && a.killSwitch === b.killSwitch;

export function DashboardScreen(props: DashboardScreenProps) {
  const { loginData, selectedServer: server, connected } = props;
  const [status, setStatus] = useState<VpnStatus>(DISCONNECTED_STATUS);
  const [speed, setSpeed] = useState<Speed>(NO_SPEED);
  const [address, setAddress] = useState<string | null>(null);
  const [addressFor, setAddressFor] = useState(connected);
  const [clock, setClock] = useState(() => Date.now());

  // Refs carry what callbacks of timers and replies must see at the moment they run.
  const sample = useRef<Sample | null>(null);
  const speedNow = useRef<Speed>(NO_SPEED);
  const lastAddress = useRef<string | null>(null);
  const latest = useRef(props);
  // Updated once React has committed, before any effect or timer of that
  // commit runs, so callbacks never see props of a render that was thrown away.
  useLayoutEffect(() => {
    latest.current = props;
  });

  // What the page does about the tunnel: the machine of connection.ts. An
  // auto-connect request is its first state, so the first frame shows it.
  // The kill switch's reconnect runs in a second one, which nothing draws.
  const [runner] = useState(() => createConnectionRunner(ENGINE, initialConnection(props.pendingAutoConnect)));
  const [reconnects] = useState(() => createConnectionRunner(ENGINE, IDLE));
  const connection = useSyncExternalStore(runner.subscribe, runner.state);

  // The address shown belongs to one connected flag: a flip shows "Detecting"
  // in the same render, not the old address for a frame first.
  if (addressFor !== connected) {
    setAddressFor(connected);
    setAddress(null);
  }

  useEffect(() => {
    if (latest.current.pendingAutoConnect) latest.current.onAutoConnectHandled();
  }, []);

  useEffect(() => {
    let shown = true;
    const apply = (reply: VpnStatus) => {
      const now = Date.now();
      // Computed here, not in a state updater: the updater would run after
      // the sample below has already been replaced.
      speedNow.current = nextSpeed(sample.current, reply, now, speedNow.current);
      const next = speedNow.current;
      setSpeed((current) => (current.downBps === next.downBps && current.upBps === next.upBps ? current : next));
      sample.current = { atMs: now, bytesRx: reply.bytesRx, bytesTx: reply.bytesTx };
      // An unchanged reply keeps the same object, so nothing redraws.
      setStatus((current) => (sameStatus(current, reply) ? current : reply));
      latest.current.setConnected(reply.state === "connected");
      const { loginData: account, selectedServer: selected } = latest.current;
      runner.send({ kind: "status", engine: reply.state, account, server: selected });
    };
    const poller = startStatusPolling(bridge.vpnStatus, (reply) => { if (shown) apply(reply); });
    runner.setRefresh(() => poller.refresh());
    const clockTimer = setInterval(() => setClock(Date.now()), CLOCK_PERIOD_MS);
    return () => {
      shown = false;
      poller.stop();
      runner.setRefresh(null);
      clearInterval(clockTimer);
    };
  }, [runner]);

  useEffect(() => {
    const run = startAddressRun({
      baseline: lastAddress.current,
      query: bridge.getPublicIp,
      onAddress: (a) => {
        lastAddress.current = a;
        setAddress(a);
      },
    });
    return () => run.cancel();
  }, [connected]);

  const onPower = () => runner.send({ kind: "power", engine: status.state, account: loginData, server });
  const reconnectForKillSwitch = useCallback(() => reconnects.reconnect(latest.current.selectedServer), [reconnects]);

  const isConnected = status.state === "connected";
  const look = powerLook({
    busy: isBusy(connection),
    autoConnectPending: connection.kind === "awaiting-status",
    state: status.state,
  });
  const lineError = shownError(connection) ?? status.error;
  const seconds = connectedSeconds(status.connectedSinceMs, clock);

  return (
    <Tooltip.Provider delayDuration={0}>
      <section data-screen="dashboard" data-state={status.state} className="flex h-full w-full">
        <Sidebar active="dashboard" onNavigate={props.onNavigate} onLogout={props.onLogout} loginData={loginData} />
        <div className="flex min-w-0 flex-1 flex-col bg-background">
          <header className="flex h-14 shrink-0 items-center justify-between gap-4 border-b px-6">
            <AccountHeader user={loginData?.userInfo ?? null} />
            <KillSwitchControl
              enabled={status.killSwitch}
              connected={isConnected}
              onReconnect={reconnectForKillSwitch}
              onChanged={runner.refreshStatus}
            />
          </header>

          <div className="flex min-h-0 flex-1 flex-col items-center justify-center gap-4 px-6">
            <PowerButton look={look} onClick={onPower} />
            <div data-part="status-line" className="flex h-10 w-full max-w-xs items-center justify-center text-center text-sm">
              {lineError !== null ? (
                <span title={lineError} className="line-clamp-2 break-words text-red-500">{lineError}</span>
              ) : isConnected ? (
                <ConnectedLine server={server} />
              ) : null}
            </div>
            <ServerCard server={server} onClick={() => props.onNavigate("servers")} />
            <p data-part="public-address" className="flex items-center gap-1.5 text-xs text-muted-foreground tabular-nums">
              <Globe className="size-3.5" aria-hidden />
              {address !== null ? `Your IP: ${address}` : "Detecting IP…"}
            </p>
          </div>

          <div className="grid shrink-0 grid-cols-3 gap-3 px-6 pb-6">
            <StatCard label="Speed" icon={<Gauge className="size-3.5" aria-hidden />} tint="bg-blue-100 text-blue-600">
              <Pair down={formatSpeed(speed.downBps)} up={formatSpeed(speed.upBps)} />
            </StatCard>
            <StatCard label="Data In / Out" icon={<Database className="size-3.5" aria-hidden />} tint="bg-cyan-100 text-cyan-600">
              {status.bytesRx + status.bytesTx === 0 ? "—" : <Pair down={formatSize(status.bytesRx)} up={formatSize(status.bytesTx)} />}
            </StatCard>
            <StatCard label="Session" icon={<Clock className="size-3.5" aria-hidden />} tint="bg-slate-100 text-slate-600">
              {seconds > 0 ? formatClock(seconds) : "—"}
            </StatCard>
          </div>
        </div>
        <UpgradePrompt contents={shownPrompt(connection)} onClose={() => runner.send({ kind: "prompt-closed" })} />
      </section>
    </Tooltip.Provider>
  );
}

const POWER_LOOKS = {
  working: {
    ring: "border-amber-400 bg-amber-400/10 text-amber-600 cursor-wait",
    label: "Connecting…",
  },
  disconnecting: { ring: "border-slate-400 bg-slate-100 text-slate-500", label: "Disconnecting…" },
  connected: { ring: "border-emerald-500 bg-emerald-500/10 text-emerald-600 vpn-btn-pulse", label: "Disconnect" },
  idle: { ring: "border-slate-400 bg-slate-100 text-slate-600 hover:border-slate-600", label: "Tap to Connect" },
} as const;

function PowerButton({ look, onClick }: { look: keyof typeof POWER_LOOKS; onClick: () => void }) {
  const { ring, label } = POWER_LOOKS[look];
  return (
    <button
      type="button"
      data-part="power"
      data-look={look}
      disabled={look === "working"}
      onClick={onClick}
      className={
        "flex size-44 shrink-0 flex-col items-center justify-center gap-2 rounded-full border-4 transition-colors outline-none " +
        "focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:pointer-events-auto " + ring
      }
    >
      {look === "working" ? <LoaderCircle className="size-12 animate-spin" aria-hidden /> : <Power className="size-12" aria-hidden />}
      <span className="text-sm font-semibold">{label}</span>
    </button>
  );
}

function ConnectedLine({ server }: { server: ServerInfoResult | null }) {
  const name = server?.serverName || "No server selected";
  const place = server ? `${server.serverCity}, ${server.countryName}` : "";
  const text = `${name} · ${place}`;
  return (
    <span title={text} className="truncate text-muted-foreground">
      <span className="font-medium text-foreground">{name}</span> · {place}
    </span>
  );
}

function ServerCard({ server, onClick }: { server: ServerInfoResult | null; onClick: () => void }) {
  return (
    <button
      type="button"
      data-part="server-card"
      onClick={onClick}
      className="flex w-full max-w-xs items-center gap-3 rounded-xl border bg-card px-4 py-3 text-left shadow-xs transition-colors hover:bg-accent"
    >
      <CountryFlag code={server?.countryShortCode} />
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="truncate text-sm font-medium">{server?.countryName || "Select a server"}</span>
        <span className="truncate text-xs text-muted-foreground">{server?.serverCity || "Tap to choose a location"}</span>
      </span>
      {server && <TunnelEmblem vpnType={server.vpnType} />}
      <ChevronRight className="size-4 shrink-0 text-muted-foreground" aria-hidden />
    </button>
  );
}

function StatCard({ label, icon, tint, children }: { label: string; icon: ReactNode; tint: string; children: ReactNode }) {
  return (
    <div data-card={label} className="flex flex-col gap-2 rounded-xl border bg-card p-3">
      <div className="flex items-center gap-2">
        <span className={`inline-flex size-6 items-center justify-center rounded-md ${tint}`}>{icon}</span>
        <span className="text-[11px] font-semibold tracking-widest text-muted-foreground uppercase">{label}</span>
      </div>
      <div data-part="value" className="flex h-10 flex-col justify-center text-sm font-semibold tabular-nums">
        {children}
      </div>
    </div>
  );
}

function Pair({ down, up }: { down: string; up: string }) {
  return (
    <>
      <span className="flex items-center gap-1">
        <ArrowDown className="size-3.5 text-emerald-600" aria-hidden />
        {down}
      </span>
      <span className="flex items-center gap-1">
        <ArrowUp className="size-3.5 text-blue-600" aria-hidden />
        {up}
      </span>
    </>
  );
}
