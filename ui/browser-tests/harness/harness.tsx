// A stand-in for the page shell that mounts the dashboard and the server
// list alone: it holds the state the shell would hold and answers the
// screens' callbacks the way the shell does, so the screens can be tested
// in a browser without the sign-in flow. The account data come from the
// fake native side (window.__velkLogin).

import { createRoot } from "react-dom/client";
import { useEffect, useState } from "react";
import "../../src/theme/theme.css";
import { bridge } from "../../src/bridge/commands";
import type { LoginResult } from "../../src/bridge/types";
import { DashboardScreen } from "../../src/screens/dashboard/DashboardScreen";
import { initialServerKey } from "../../src/screens/servers/favourites";
import { ServerListScreen } from "../../src/screens/servers/ServerListScreen";

declare global {
  interface Window {
    __velkLogin: LoginResult;
    __harness: { view: string; connected: boolean; selected: string; pending: string | null; logouts: number };
  }
}

function FakeShell() {
  const [loginData, setLoginData] = useState<LoginResult>(window.__velkLogin);
  const [view, setView] = useState<"dashboard" | "servers">("dashboard");
  const [connected, setConnected] = useState(false);
  const [selected, setSelected] = useState(() => initialServerKey(window.__velkLogin.servers, null));
  const [pending, setPending] = useState<string | null>(null);
  const [logouts, setLogouts] = useState(0);
  // Published once React has committed, so a test never reads a state that
  // a discarded render computed.
  useEffect(() => {
    window.__harness = { view, connected, selected, pending, logouts };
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
          selectedServerId={selected}
          loginData={loginData}
          pendingAutoConnect={pending}
          onAutoConnectHandled={() => setPending(null)}
        />
      ) : (
        <ServerListScreen
          onNavigate={onNavigate}
          onLogout={onLogout}
          connected={connected}
          loginData={loginData}
          servers={loginData.servers}
          selectedServerId={selected}
          onConnectServer={(key) => {
            setSelected(key);
            setPending(key);
            setView("dashboard");
          }}
          onSync={async () => setLoginData(await bridge.syncAccount())}
        />
      )}
    </main>
  );
}

createRoot(document.getElementById("root")!).render(<FakeShell />);
