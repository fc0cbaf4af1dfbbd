// A stand-in for the page shell that mounts the dashboard and the server
// list alone: it holds the state the shell would hold and answers the
// screens' callbacks the way the shell does, so the screens can be tested
// in a browser without the sign-in flow. The account data come from the
// fake native side (window.__velkLogin).

import { createRoot } from "react-dom/client";
import { useEffect, useState } from "react";
import "../../src/theme/theme.css";
import { bridge } from "../../src/bridge/commands";
import type { LoginResult, ServerInfoResult } from "../../src/bridge/types";
import { serverKey } from "../../src/plans/plans";
import { DashboardScreen } from "../../src/screens/dashboard/DashboardScreen";
import { selectedServer } from "../../src/screens/dashboard/decisions";
import { ServerListScreen } from "../../src/screens/servers/ServerListScreen";

declare global {
  interface Window {
    __velkLogin: LoginResult;
    __harness: { view: string; connected: boolean; selected: string; pending: boolean; logouts: number };
  }
}

function FakeShell() {
  const [loginData, setLoginData] = useState<LoginResult>(window.__velkLogin);
  const [view, setView] = useState<"dashboard" | "servers">("dashboard");
  const [connected, setConnected] = useState(false);
  const [selected, setSelected] = useState<ServerInfoResult | null>(() => selectedServer(window.__velkLogin.servers, ""));
  const [pending, setPending] = useState(false);
  const [logouts, setLogouts] = useState(0);
  // Published once React has committed, so a test never reads a state that
  // a discarded render computed.
  useEffect(() => {
    window.__harness = { view, connected, selected: selected ? serverKey(selected) : "", pending, logouts };
  });

  const onNavigate = (next: string) => { if (next === "dashboard" || next === "servers") setView(next); };
  const onLogout = () => setLogouts((n) => n + 1);

  return (
    <main data-view={view} className="h-full w-full overflow-hidden">
      {view === "dashboard" ? (
        <DashboardScreen
          onNavigate={onNavigate}
          onLogout={onLogout}
          connected={connected}
          setConnected={setConnected}
          selectedServer={selected}
          loginData={loginData}
          pendingAutoConnect={pending}
          onAutoConnectHandled={() => setPending(false)}
        />
      ) : (
        <ServerListScreen
          onNavigate={onNavigate}
          onLogout={onLogout}
          connected={connected}
          loginData={loginData}
          servers={loginData.servers}
          onConnectServer={(server) => {
            setSelected(server);
            setPending(true);
            setView("dashboard");
          }}
          onSync={async () => {
            const data = await bridge.syncAccount();
            setLoginData(data);
            setSelected((current) => selectedServer(data.servers, current ? serverKey(current) : ""));
          }}
        />
      )}
    </main>
  );
}

createRoot(document.getElementById("root")!).render(<FakeShell />);
