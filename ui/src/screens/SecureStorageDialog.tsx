// Shown over the splash when the keyring cannot hold the store key and no
// key file exists yet: quit, or go on with the weaker file-based key. It
// cannot be dismissed any other way.

import { ShieldAlert } from "lucide-react";
import { AlertDialog } from "radix-ui";
import { bridge } from "../bridge/commands";
import { useBusy } from "../components/auth/use-busy";
import { StableLabel } from "../components/StableLabel";
import { DIALOG_FOOTER, DIALOG_OVERLAY, dialogPanel, OUTLINE_BUTTON, PRIMARY_BUTTON } from "../components/dialog-frame";

export function SecureStorageDialog({ open, onContinue }: { open: boolean; onContinue: () => Promise<void> }) {
  const [busy, run] = useBusy();
  return (
    <AlertDialog.Root open={open}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className={DIALOG_OVERLAY} />
        <AlertDialog.Content
          data-dialog="secure-storage"
          className={dialogPanel("max-w-md")}
          onEscapeKeyDown={(e) => e.preventDefault()}
        >
          <div>
            <AlertDialog.Title className="flex items-center gap-2 text-base font-medium text-amber-500">
              <ShieldAlert aria-hidden className="size-5 shrink-0" />
              Secure storage unavailable
            </AlertDialog.Title>
            <AlertDialog.Description className="mt-2 text-sm leading-relaxed text-muted-foreground">
              VelkVPN couldn't reach your system's secure keyring service, which is normally used to protect your
              saved credentials.
            </AlertDialog.Description>
          </div>
          <div className="flex flex-col gap-3 text-sm leading-relaxed text-muted-foreground">
            <p>
              <strong className="font-bold text-foreground">Recommended:</strong> install a keyring service (such as
              GNOME Keyring or KWallet), then quit and restart VelkVPN.
            </p>
            <p className="rounded-md border border-amber-500/30 bg-amber-500/5 p-3 text-amber-600">
              <strong className="font-bold">If you continue without it,</strong> Velk will still encrypt your data, but
              with weaker protection. Anyone who can read files in your user account may be able to recover your saved
              credentials.
            </p>
          </div>
          <div className={DIALOG_FOOTER}>
            <button type="button" className={OUTLINE_BUTTON} disabled={busy} onClick={() => void bridge.quitApp().catch(() => {})}>
              Quit
            </button>
            <button type="button" className={PRIMARY_BUTTON} disabled={busy} aria-busy={busy} onClick={() => void run(onContinue)}>
              <StableLabel label="Continue anyway" busyLabel="Continuing…" busy={busy} />
            </button>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
