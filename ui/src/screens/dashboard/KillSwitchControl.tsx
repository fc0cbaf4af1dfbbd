// The kill switch: shows the engine's flag, turns it off at once, and turns
// it on around a live tunnel only after the user chose how.

import { AlertDialog, Popover } from "radix-ui";
import { Info, LoaderCircle, ShieldCheck, ShieldOff } from "lucide-react";
import { useState } from "react";
import { bridge } from "../../bridge/commands";
import { Hint } from "../../controls/Hint";
import { Switch } from "../../controls/Switch";
import { button, dialogPanelClass, overlayClass } from "../../controls/styles";
import { reconnectAndEnable, runKillSwitchAction, switchDecision } from "./kill-switch";

export interface KillSwitchControlProps {
  enabled: boolean;
  connected: boolean;
  onReconnect: () => Promise<void>;
  onChanged: () => void;
}

export function KillSwitchControl({ enabled, connected, onReconnect, onChanged }: KillSwitchControlProps) {
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const run = (action: () => Promise<unknown>) => void runKillSwitchAction(action, { setBusy, setError, onChanged });

  const onSwitch = (turnOn: boolean) => {
    if (busy) return;
    const decision = switchDecision(turnOn, connected);
    if (decision.kind === "confirm") setConfirming(true);
    else run(() => bridge.vpnSetKillSwitch(decision.enabled));
  };

  const choose = (action: (() => Promise<unknown>) | null) => {
    setConfirming(false);
    if (action) run(action);
  };

  const Icon = busy ? LoaderCircle : enabled ? ShieldCheck : ShieldOff;

  return (
    <div data-part="kill-switch" className="flex shrink-0 items-center gap-2">
      <span
        data-part="kill-switch-pill"
        data-enabled={enabled}
        className={
          "inline-flex items-center gap-1.5 rounded-full px-2.5 py-1 text-xs font-medium " +
          (enabled ? "bg-emerald-100 text-emerald-700" : "bg-muted text-muted-foreground")
        }
      >
        <Icon className={"size-3.5" + (busy ? " animate-spin" : "")} aria-hidden />
        Kill Switch
      </span>
      <Switch aria-label="Kill switch" checked={enabled} disabled={busy} onCheckedChange={onSwitch} />
      <Popover.Root>
        <Popover.Trigger
          aria-label="What is the kill switch?"
          className="inline-flex size-6 items-center justify-center rounded-md text-muted-foreground transition-colors hover:bg-accent hover:text-foreground"
        >
          <Info className="size-4" aria-hidden />
        </Popover.Trigger>
        <Popover.Portal>
          <Popover.Content
            align="end"
            sideOffset={6}
            className="z-50 w-72 rounded-md border bg-popover p-4 text-popover-foreground shadow-md outline-none data-[state=open]:animate-dialog-in"
          >
            <p className="text-sm font-medium">Kill switch</p>
            <p className="mt-1 text-xs leading-relaxed text-muted-foreground">
              Blocks all internet traffic if the VPN drops, so nothing leaks outside the tunnel. Only traffic to your VPN
              server, your local network, and loopback is allowed while it’s on.
            </p>
          </Popover.Content>
        </Popover.Portal>
      </Popover.Root>
      {error !== null && (
        <Hint text={error} side="bottom">
          <span data-part="kill-switch-error" className="max-w-48 truncate text-xs text-red-500">
            {error}
          </span>
        </Hint>
      )}

      <AlertDialog.Root open={confirming} onOpenChange={(open) => { if (!open) setConfirming(false); }}>
        <AlertDialog.Portal>
          <AlertDialog.Overlay className={overlayClass} />
          <AlertDialog.Content data-dialog="kill-switch" className={`${dialogPanelClass} max-w-sm`}>
            <AlertDialog.Title className="text-lg leading-none font-semibold">Enable kill switch</AlertDialog.Title>
            <AlertDialog.Description className="text-sm text-muted-foreground">
              The kill switch protects you best when wrapped around a fresh tunnel. Reconnect to apply it cleanly, or
              apply it to your current connection in place.
            </AlertDialog.Description>
            <div className="flex flex-col gap-2">
              <button
                type="button"
                className={`${button("primary")} w-full`}
                onClick={() =>
                  choose(() => reconnectAndEnable({ setKillSwitch: bridge.vpnSetKillSwitch, reconnect: onReconnect }))
                }
              >
                Reconnect &amp; enable
              </button>
              <button
                type="button"
                className={`${button("outline")} w-full`}
                onClick={() => choose(() => bridge.vpnSetKillSwitch(true))}
              >
                Enable without reconnecting
              </button>
              <AlertDialog.Cancel className={`${button("ghost")} w-full`}>Cancel</AlertDialog.Cancel>
            </div>
          </AlertDialog.Content>
        </AlertDialog.Portal>
      </AlertDialog.Root>
    </div>
  );
}
