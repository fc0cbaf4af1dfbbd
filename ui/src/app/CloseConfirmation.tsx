// The question a close request asks before the program ends. Its texts
// follow the tunnel status the request found.

import { AlertDialog } from "radix-ui";
import { DISCONNECTED_STATUS, type VpnStatus } from "../bridge/types";
import { DIALOG_FOOTER, DIALOG_OVERLAY, dialogPanel, OUTLINE_BUTTON, PRIMARY_BUTTON } from "../components/dialog-frame";
import { closeTexts } from "./close";

export function CloseConfirmation({ status, onCancel, onConfirm }: {
  status: VpnStatus | null;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const texts = closeTexts(status ?? DISCONNECTED_STATUS);
  return (
    <AlertDialog.Root open={status !== null} onOpenChange={(open) => !open && onCancel()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className={DIALOG_OVERLAY} />
        <AlertDialog.Content data-dialog="close-confirmation" className={dialogPanel()}>
          <div className="flex flex-col gap-2 text-left">
            <AlertDialog.Title className="text-base font-medium">{texts.title}</AlertDialog.Title>
            <AlertDialog.Description className="text-sm text-muted-foreground">{texts.description}</AlertDialog.Description>
          </div>
          <div className={DIALOG_FOOTER}>
            <AlertDialog.Cancel className={OUTLINE_BUTTON}>{texts.cancel}</AlertDialog.Cancel>
            <AlertDialog.Action className={PRIMARY_BUTTON} onClick={onConfirm}>
              {texts.confirm}
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
