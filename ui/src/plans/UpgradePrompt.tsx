// The upgrade prompt: why the user cannot connect, and the way to the
// payment page.

import { Dialog } from "radix-ui";
import { Sparkles } from "lucide-react";
import { DialogCloseButton } from "../controls/DialogCloseButton";
import { button, dialogPanelClass, overlayClass } from "../controls/styles";
import { openPaymentPage } from "./payment";
import type { UpgradeContents } from "./plans";

export function UpgradePrompt({ contents, onClose }: { contents: UpgradeContents | null; onClose: () => void }) {
  return (
    <Dialog.Root open={contents !== null} onOpenChange={(open) => { if (!open) onClose(); }}>
      <Dialog.Portal>
        <Dialog.Overlay className={overlayClass} />
        <Dialog.Content data-dialog="upgrade" className={`${dialogPanelClass} max-w-sm`}>
          <Dialog.Title className="text-lg leading-none font-semibold">{contents?.title}</Dialog.Title>
          <Dialog.Description className="text-sm text-muted-foreground">{contents?.message}</Dialog.Description>
          <div className="flex flex-col gap-2">
            <button
              type="button"
              className={`${button("amber")} w-full`}
              onClick={() => {
                void openPaymentPage();
                onClose();
              }}
            >
              <Sparkles className="size-4" aria-hidden />
              Upgrade
            </button>
            <button type="button" className={`${button("outline")} w-full`} onClick={onClose}>
              Not now
            </button>
          </div>
          <DialogCloseButton />
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
