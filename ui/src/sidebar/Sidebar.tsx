// The left column of the dashboard and the server list: name, navigation,
// plan card, launch at login and "Logout".

import { LayoutDashboard, LogOut, Power, Server, Sparkles } from "lucide-react";
import { useEffect, useState } from "react";
import velkIcon from "../assets/VelkIcon.png";
import type { NavigateFn } from "../app/screen-props";
import type { View } from "../app/views";
import { autostartIsEnabled, autostartSet } from "../bridge/commands";
import type { LoginResult, UserInfoResult } from "../bridge/types";
import { Hint } from "../controls/Hint";
import { Switch } from "../controls/Switch";
import { button } from "../controls/styles";
import { openPaymentPage } from "../plans/payment";
import { flipLaunchAtLogin, loadLaunchState, type LaunchState } from "./launch-at-login";
import { planCard } from "./plan-card";

const NAV_ITEMS = [
  { id: "dashboard", label: "Dashboard", Icon: LayoutDashboard },
  { id: "servers", label: "Servers", Icon: Server },
] as const satisfies readonly { id: View; label: string; Icon: unknown }[];

const launchCalls = { isEnabled: autostartIsEnabled, set: autostartSet };

export interface SidebarProps {
  active: View;
  onNavigate: NavigateFn;
  onLogout: () => void;
  loginData: LoginResult | null;
}

export function Sidebar({ active, onNavigate, onLogout, loginData }: SidebarProps) {
  return (
    <aside
      data-part="sidebar"
      className="flex h-full w-[200px] shrink-0 flex-col bg-linear-to-b from-slate-950 to-slate-900 text-slate-400"
    >
      <div className="flex items-center gap-2.5 border-b border-white/10 px-4 py-4">
        <img src={velkIcon} alt="Velk" className="size-7 object-contain" />
        <span className="text-base font-bold text-white">Velk</span>
      </div>

      <nav className="flex flex-col gap-1 p-3">
        {NAV_ITEMS.map(({ id, label, Icon }) => (
          <button
            key={id}
            type="button"
            aria-current={id === active ? "page" : undefined}
            onClick={() => onNavigate(id)}
            className={
              "flex w-full items-center gap-2.5 rounded-md px-3 py-2 text-sm font-medium transition-colors " +
              (id === active ? "bg-white/10 text-white" : "text-slate-400 hover:bg-white/5 hover:text-slate-100")
            }
          >
            <Icon className="size-4" aria-hidden />
            {label}
          </button>
        ))}
      </nav>

      <div className="mt-auto flex flex-col gap-3 border-t border-white/10 px-2 py-3">
        {loginData?.userInfo && <PlanCard user={loginData.userInfo} />}
        <LaunchAtLogin />
        <button
          type="button"
          onClick={onLogout}
          className="flex w-full items-center gap-2.5 rounded-md px-2 py-2 text-sm font-medium text-slate-400 transition-colors hover:bg-white/5 hover:text-slate-100"
        >
          <LogOut className="size-4" aria-hidden />
          Logout
        </button>
      </div>
    </aside>
  );
}

const caption = "text-[10px] font-semibold tracking-widest text-slate-500 uppercase";

function PlanCard({ user }: { user: UserInfoResult }) {
  const card = planCard(user);
  return (
    <div data-part="plan-card" className="flex flex-col gap-1.5 px-1">
      <span className={caption}>Subscription</span>
      <div className="flex flex-col gap-2 rounded-lg border border-white/10 bg-white/5 p-2.5">
        <div className="flex items-center justify-between gap-1.5">
          <span className="min-w-0 text-[13px] leading-tight font-semibold text-white">{card.title}</span>
          <span
            data-part="plan-state"
            className={
              "inline-flex shrink-0 items-center gap-1 rounded-full px-1.5 py-0.5 text-[10px] font-medium " +
              (card.expired ? "bg-red-500/15 text-red-400" : "bg-emerald-500/15 text-emerald-400")
            }
          >
            <span className={"size-1.5 rounded-full " + (card.expired ? "bg-red-400" : "bg-emerald-400")} />
            {card.expired ? "Expired" : "Active"}
          </span>
        </div>
        {card.detail && (
          <div data-part="plan-detail" className="flex flex-col gap-0.5 border-t border-white/10 pt-2">
            <span className={caption}>{card.detail.caption}</span>
            {card.detail.days && <span className="text-sm font-semibold text-slate-100">{card.detail.days}</span>}
            {card.detail.date && <span className="truncate text-xs text-slate-400">{card.detail.date}</span>}
          </div>
        )}
        {card.button && (
          <button type="button" onClick={() => void openPaymentPage()} className={`${button("amber", "sm")} w-full`}>
            <Sparkles className="size-3.5" aria-hidden />
            {card.button}
          </button>
        )}
      </div>
    </div>
  );
}

function LaunchAtLogin() {
  const [state, setState] = useState<LaunchState>({ enabled: false, error: null });

  useEffect(() => {
    let shown = true;
    void loadLaunchState(launchCalls).then((s) => { if (shown) setState(s); });
    return () => { shown = false; };
  }, []);

  return (
    <div className="flex flex-col gap-1">
      <div className="flex items-center gap-1.5 px-2">
        <Power className="size-4 shrink-0" aria-hidden />
        <span className="min-w-0 flex-1 text-xs whitespace-nowrap">Launch on startup</span>
        <Switch
          aria-label="Launch Velk on startup"
          checked={state.enabled}
          onCheckedChange={(v) => void flipLaunchAtLogin(launchCalls, v, setState)}
        />
      </div>
      {state.error !== null && (
        <Hint text={state.error}>
          <p data-part="launch-error" className="truncate px-2 text-[11px] text-red-400">
            Couldn't update: {state.error}
          </p>
        </Hint>
      )}
    </div>
  );
}
