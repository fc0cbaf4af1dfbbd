// The frame every dialog of the page is drawn in: a centred panel over a
// lightly blurred overlay, with a footer band that reaches the panel's
// edges. Class lists for Radix's Dialog and AlertDialog parts.

export const DIALOG_OVERLAY =
  "fixed inset-0 z-50 bg-black/10 backdrop-blur-xs data-[state=closed]:animate-dialog-out data-[state=open]:animate-dialog-in";

/**
 * `maxWidth` is the panel's largest width as a literal class (the style
 * sheet is built from the classes written in the sources): 384 px unless a
 * dialog says otherwise.
 */
export const dialogPanel = (maxWidth: "max-w-sm" | "max-w-md" = "max-w-sm") =>
  `fixed top-1/2 left-1/2 z-50 grid w-[calc(100%-2rem)] -translate-x-1/2 -translate-y-1/2 gap-4 ` +
  `rounded-xl bg-popover p-4 text-sm text-popover-foreground ring-1 ring-foreground/10 outline-none ` +
  `data-[state=closed]:animate-dialog-out data-[state=open]:animate-dialog-in ${maxWidth}`;

export const DIALOG_FOOTER = "-mx-4 -mb-4 flex flex-row justify-end gap-2 rounded-b-xl border-t bg-muted/50 p-4";

const DIALOG_BUTTON =
  "inline-flex h-8 shrink-0 items-center justify-center rounded-lg px-2.5 text-sm font-medium whitespace-nowrap " +
  "outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:pointer-events-none disabled:opacity-50";

export const OUTLINE_BUTTON = `${DIALOG_BUTTON} border border-border bg-background text-foreground hover:bg-muted`;

export const PRIMARY_BUTTON = `${DIALOG_BUTTON} bg-primary text-primary-foreground hover:bg-primary/90`;
