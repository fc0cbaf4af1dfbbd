// Class lists shared by the main view's buttons and dialogs, so every
// control of the same kind looks the same.

const buttonBase =
  "inline-flex items-center justify-center gap-2 whitespace-nowrap rounded-md font-medium transition-colors " +
  "outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:pointer-events-none disabled:opacity-50";

const colours = {
  primary: "bg-primary text-primary-foreground hover:bg-primary/90",
  outline: "border bg-background hover:bg-accent hover:text-accent-foreground",
  ghost: "hover:bg-accent hover:text-accent-foreground",
  amber: "bg-amber-500 text-white hover:bg-amber-600",
} as const;

const sizes = { md: "h-9 px-4 text-sm", sm: "h-8 px-3 text-xs" } as const;

/** Class list of a button; sizes and colours are kept apart so no two classes fight. */
export const button = (colour: keyof typeof colours, size: keyof typeof sizes = "md") =>
  `${buttonBase} ${sizes[size]} ${colours[colour]}`;

export const overlayClass =
  "fixed inset-0 z-50 bg-black/50 data-[state=open]:animate-dialog-in data-[state=closed]:animate-dialog-out";

export const dialogPanelClass =
  "fixed top-1/2 left-1/2 z-50 grid w-full -translate-x-1/2 -translate-y-1/2 gap-4 rounded-lg border bg-popover " +
  "p-6 text-popover-foreground shadow-lg data-[state=open]:animate-dialog-in data-[state=closed]:animate-dialog-out";

export const tooltipClass =
  "z-50 max-w-xs rounded-md bg-primary px-3 py-1.5 text-xs break-words text-primary-foreground shadow-md";
