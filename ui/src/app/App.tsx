// Root of the page: owns the view that fills the window and the state the
// screens share, runs the start-up sequence, keeps the account data fresh
// and holds the window's close request until the user has confirmed. The
// decisions live in startup.ts, login-data.ts, sync.ts and close.ts; this
// component only wires them to React state and the window shell.

import { useCallback, useEffect, useMemo, useState } from "react";
import { bridge } from "../bridge/commands";
import type { LoginResult, ServerInfoResult, VpnStatus } from "../bridge/types";
import { onCloseRequested, onWindowFocus } from "../bridge/window-shell";
import { DashboardScreen } from "../screens/dashboard/DashboardScreen";
import { selectedServer } from "../screens/dashboard/decisions";
import { ServerListScreen } from "../screens/servers/ServerListScreen";
import { ForgotPasswordScreen } from "../screens/auth/ForgotPasswordScreen";
import { OtpScreen } from "../screens/auth/OtpScreen";
import { ResetPasswordScreen } from "../screens/auth/ResetPasswordScreen";
import { SignInScreen } from "../screens/auth/SignInScreen";
import { SignUpScreen } from "../screens/auth/SignUpScreen";
import { SecureStorageDialog } from "../screens/SecureStorageDialog";
import { SplashScreen } from "../screens/SplashScreen";
import { WelcomeScreen } from "../screens/WelcomeScreen";
import { CloseConfirmation } from "./CloseConfirmation";
import { createCloseGuard } from "./close";
import { chooseServer } from "./login-data";
import { takePaymentPageFlag } from "../plans/payment";
import { serverKey } from "../plans/plans";
import type { NavigateFn, NavigationParameters } from "./screen-props";
import { continueWithFileKey, runStartup, signOut, type SignOutEffects } from "./startup";
import { lastServerKey, readEntry, readLastSyncAt, writeEntry, writeLastSyncAt } from "./storage";
import { createAccountSync } from "./sync";
import { INITIAL_VIEW, type View } from "./views";

export function App() {
  const [view, setView] = useState<View>(INITIAL_VIEW);
  const [parameters, setParameters] = useState<NavigationParameters>({});
  const [connected, setConnected] = useState(false);
  // The one server the screens show and connect to; its key is only the form it is stored in.
  const [selected, setSelected] = useState<ServerInfoResult | null>(null);
  const [loginData, setLoginData] = useState<LoginResult | null>(null);
  const [secureDialogOpen, setSecureDialogOpen] = useState(false);
  const [pendingAutoConnect, setPendingAutoConnect] = useState(false);
  const [closeStatus, setCloseStatus] = useState<VpnStatus | null>(null);
  // The address to fill in on the next sign-in screen, for an account that
  // was just confirmed but not signed in; any other navigation forgets it.
  const [signInEmail, setSignInEmail] = useState("");

  const applyLoginData = useCallback((data: LoginResult) => {
    setLoginData(data);
    setSelected((current) => {
      const key = chooseServer(data, readEntry(lastServerKey(data)), current ? serverKey(current) : "");
      return selectedServer(data.servers ?? [], key);
    });
  }, []);

  // Fresh account data keep the selection, as the entry of the new list.
  const applySyncedData = useCallback((data: LoginResult) => {
    setLoginData(data);
    setSelected((current) => selectedServer(data.servers ?? [], current ? serverKey(current) : ""));
  }, []);

  const effects = useMemo<SignOutEffects>(
    () => ({
      showView: setView,
      setSecureDialogOpen,
      applyLoginData,
      clearSession: () => {
        setLoginData(null);
        setConnected(false);
        setSelected(null);
      },
    }),
    [applyLoginData],
  );

  const [accountSync] = useState(() =>
    createAccountSync({
      syncAccount: bridge.syncAccount,
      onSynced: applySyncedData,
      now: Date.now,
      readLastSyncAt,
      writeLastSyncAt,
      takePaymentPageFlag,
    }),
  );
  const [closeGuard] = useState(() => createCloseGuard(bridge, setCloseStatus));

  useEffect(() => {
    void runStartup("first-run", bridge, effects);
    const stopClose = onCloseRequested(() => void closeGuard.request());
    const stopFocus = onWindowFocus(() => accountSync.focus());
    return () => {
      stopClose();
      stopFocus();
      accountSync.dispose();
    };
  }, [effects, closeGuard, accountSync]);

  useEffect(() => accountSync.update(loginData, connected), [accountSync, loginData, connected]);

  useEffect(() => {
    if (loginData !== null && selected !== null) writeEntry(lastServerKey(loginData), serverKey(selected));
  }, [loginData, selected]);

  const navigate = useCallback<NavigateFn>((next, given) => {
    if (given) setParameters((old) => ({ ...old, ...given }));
    setSignInEmail("");
    setView(next);
  }, []);

  // Every way of signing in (sign-in, Google, sign-up, code entry) ends in a
  // fresh login reply: it counts as the day's account sync, so the dashboard
  // does not sign in a second time at once.
  const onLoginSuccess = useCallback(
    (data: LoginResult) => {
      writeLastSyncAt(Date.now());
      applyLoginData(data);
      setView("dashboard");
    },
    [applyLoginData],
  );

  const onSignInRequired = useCallback((email: string) => {
    setSignInEmail(email);
    setView("login");
  }, []);

  const onLogout = useCallback(() => void signOut(bridge, effects), [effects]);

  const onContinueWelcome = useCallback(async () => {
    setView("loading");
    await runStartup("store", bridge, effects);
  }, [effects]);

  const onContinueFileKey = useCallback(() => continueWithFileKey(bridge, effects), [effects]);

  const onConnectServer = useCallback((server: ServerInfoResult) => {
    setSelected(server);
    setPendingAutoConnect(true);
    setView("dashboard");
  }, []);

  const onSync = useCallback(() => accountSync.sync(), [accountSync]);
  const onAutoConnectHandled = useCallback(() => setPendingAutoConnect(false), []);

  // Each view draws a screen of its own kind, so entering a view always
  // starts its screen afresh: empty fields, no error.
  function screen() {
    const email = parameters.email ?? "";
    switch (view) {
      case "loading":
        return <SplashScreen />;
      case "welcome":
        return <WelcomeScreen onContinue={onContinueWelcome} />;
      case "login":
        return <SignInScreen onNavigate={navigate} onLoginSuccess={onLoginSuccess} initialEmail={signInEmail} />;
      case "signup":
        return <SignUpScreen onNavigate={navigate} onLoginSuccess={onLoginSuccess} />;
      case "otp":
        return (
          <OtpScreen
            email={email}
            otpContext={parameters.otpContext}
            onNavigate={navigate}
            onLoginSuccess={onLoginSuccess}
            onSignInRequired={onSignInRequired}
          />
        );
      case "forgot-password":
        return <ForgotPasswordScreen onNavigate={navigate} />;
      case "reset-password":
        return <ResetPasswordScreen email={email} onNavigate={navigate} />;
      case "dashboard":
        return (
          <DashboardScreen
            onNavigate={navigate}
            onLogout={onLogout}
            connected={connected}
            setConnected={setConnected}
            selectedServer={selected}
            loginData={loginData}
            pendingAutoConnect={pendingAutoConnect}
            onAutoConnectHandled={onAutoConnectHandled}
          />
        );
      case "servers":
        return (
          <ServerListScreen
            onNavigate={navigate}
            onLogout={onLogout}
            connected={connected}
            loginData={loginData}
            servers={loginData?.servers ?? []}
            onConnectServer={onConnectServer}
            onSync={onSync}
          />
        );
    }
  }

  return (
    <main data-view={view} className="h-full w-full overflow-hidden">
      {screen()}
      <SecureStorageDialog open={secureDialogOpen} onContinue={onContinueFileKey} />
      <CloseConfirmation
        status={closeStatus}
        onCancel={() => closeGuard.cancel()}
        onConfirm={() => void closeGuard.confirm()}
      />
    </main>
  );
}
