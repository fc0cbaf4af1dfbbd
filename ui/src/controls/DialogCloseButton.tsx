// The close button in the top right corner of a dialog.

import { X } from "lucide-react";
import { Dialog } from "radix-ui";

export function DialogCloseButton() {
  return (
    <Dialog.Close aria-label="Close" className="absolute top-4 right-4 rounded-xs opacity-70 transition-opacity hover:opacity-100">
      <X className="size-4" aria-hidden />
    </Dialog.Close>
  );
}
