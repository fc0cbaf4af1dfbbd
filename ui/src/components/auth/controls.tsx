// The form controls of the account screens. Buttons here are plain buttons,
// never form submits: each screen decides which field's Enter key acts, and
// nothing typed can end up in the page's address.

import { Label } from "radix-ui";
import { useEffect, useRef, useState, type InputHTMLAttributes, type KeyboardEvent, type ReactNode } from "react";

const FIELD =
  "h-8 w-full min-w-0 rounded-lg border border-input bg-transparent px-2.5 py-1 text-sm text-foreground outline-none " +
  "placeholder:text-muted-foreground focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 " +
  "disabled:cursor-not-allowed disabled:bg-input/50 disabled:opacity-50";

type FieldProps = Omit<InputHTMLAttributes<HTMLInputElement>, "onChange" | "value" | "className"> & {
  id: string;
  label: ReactNode;
  value: string;
  onValue: (value: string) => void;
  /** Runs on the Enter key; fields without it ignore Enter. */
  onEnter?: () => void;
  /** Drawn at the right of the label's row. */
  aside?: ReactNode;
};

export function TextField({ id, label, value, onValue, onEnter, aside, ...input }: FieldProps) {
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" && onEnter && !e.nativeEvent.isComposing) {
      e.preventDefault();
      onEnter();
    }
  };
  return (
    <div className="flex flex-col gap-1.5">
      <div className="flex items-center justify-between">
        <FieldLabel htmlFor={id}>{label}</FieldLabel>
        {aside}
      </div>
      <input
        id={id}
        className={FIELD}
        value={value}
        onChange={(e) => onValue(e.target.value)}
        onKeyDown={onKeyDown}
        spellCheck={false}
        {...input}
      />
    </div>
  );
}

export function FieldLabel({ htmlFor, children }: { htmlFor: string; children: ReactNode }) {
  return (
    <Label.Root htmlFor={htmlFor} className="text-sm leading-none font-medium select-none">
      {children}
    </Label.Root>
  );
}

/** Fades the last line of an error line that scrolls, while more of it lies below. */
const MORE_BELOW = {
  maskImage: "linear-gradient(to bottom, black calc(100% - 0.625rem), transparent)",
  WebkitMaskImage: "linear-gradient(to bottom, black calc(100% - 0.625rem), transparent)",
} as const;

export function ErrorLine({ text }: { text: string }) {
  const line = useRef<HTMLParagraphElement>(null);
  const [moreBelow, setMoreBelow] = useState(false);
  useEffect(() => {
    const el = line.current;
    if (!el) return;
    const check = () => setMoreBelow(el.scrollTop + el.clientHeight < el.scrollHeight - 1);
    // The observer reports the first size at once, and every change after.
    const observer = new ResizeObserver(check);
    observer.observe(el);
    el.addEventListener("scroll", check, { passive: true });
    return () => {
      observer.disconnect();
      el.removeEventListener("scroll", check);
    };
  }, [text]);
  if (text === "") return null;
  // Command errors can be long (a server's reply quoted in full): they wrap
  // anywhere and scroll inside the line once it has no more room.
  return (
    <p
      ref={line}
      role="alert"
      data-part="error"
      style={moreBelow ? MORE_BELOW : undefined}
      className="max-h-24 min-h-0 shrink overflow-y-auto rounded-md bg-destructive/10 px-3 py-2 text-xs wrap-anywhere whitespace-pre-wrap text-destructive"
    >
      {text}
    </p>
  );
}

export function PrimaryButton({ label, busyLabel, busy, disabled = false, large = false, onClick, className = "" }: {
  label: string;
  busyLabel: string;
  busy: boolean;
  disabled?: boolean;
  large?: boolean;
  onClick: () => void;
  className?: string;
}) {
  return (
    <button
      type="button"
      disabled={busy || disabled}
      aria-busy={busy}
      onClick={onClick}
      className={
        `inline-flex w-full shrink-0 items-center justify-center rounded-lg bg-primary px-2.5 text-sm font-medium whitespace-nowrap ` +
        `text-primary-foreground outline-none hover:bg-primary/90 focus-visible:ring-[3px] focus-visible:ring-ring/50 ` +
        `disabled:pointer-events-none disabled:opacity-50 ${large ? "h-9" : "h-8"} ${className}`
      }
    >
      {busy ? busyLabel : label}
    </button>
  );
}

export function OrSeparator() {
  return (
    <div className="flex items-center gap-3" aria-hidden>
      <span className="h-px flex-1 bg-border" />
      <span className="text-xs text-muted-foreground">or</span>
      <span className="h-px flex-1 bg-border" />
    </div>
  );
}

function GoogleMark() {
  return (
    <svg viewBox="0 0 48 48" className="size-4 shrink-0" aria-hidden>
      <path fill="#EA4335" d="M24 9.5c3.54 0 6.71 1.22 9.21 3.6l6.85-6.85C35.9 2.38 30.47 0 24 0 14.62 0 6.51 5.38 2.56 13.22l7.98 6.19C12.43 13.72 17.74 9.5 24 9.5z" />
      <path fill="#4285F4" d="M46.98 24.55c0-1.57-.15-3.09-.38-4.55H24v9.02h12.94c-.58 2.96-2.26 5.48-4.78 7.18l7.73 6c4.51-4.18 7.09-10.36 7.09-17.65z" />
      <path fill="#FBBC05" d="M10.53 28.59c-.48-1.45-.76-2.99-.76-4.59s.27-3.14.76-4.59l-7.98-6.19C.92 16.46 0 20.12 0 24c0 3.88.92 7.54 2.56 10.78l7.97-6.19z" />
      <path fill="#34A853" d="M24 48c6.48 0 11.93-2.13 15.89-5.81l-7.73-6c-2.15 1.45-4.92 2.3-8.16 2.3-6.26 0-11.57-4.22-13.47-9.91l-7.98 6.19C6.51 42.62 14.62 48 24 48z" />
    </svg>
  );
}

export function GoogleButton({ label, busy, onClick }: { label: string; busy: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      disabled={busy}
      aria-busy={busy}
      onClick={onClick}
      className={
        "flex w-full items-center justify-center gap-2.5 rounded-md border border-border bg-background px-4 py-2 " +
        "text-sm font-medium whitespace-nowrap text-foreground shadow-sm outline-none hover:bg-muted " +
        "focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:pointer-events-none disabled:opacity-60"
      }
    >
      <GoogleMark />
      {busy ? "Opening browser…" : label}
    </button>
  );
}

const LINK_FOCUS = "rounded-sm outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50";

export function LinkButton({ children, onClick, small = false, className = "" }: {
  children: ReactNode;
  onClick: () => void;
  small?: boolean;
  className?: string;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      className={`${small ? "text-xs" : "text-sm"} text-muted-foreground hover:text-foreground ${LINK_FOCUS} ${className}`}
    >
      {children}
    </button>
  );
}

/** A muted lead-in text followed by an emphasised link, on one centred line. */
export function LinkLine({ lead, link, onClick, className = "" }: {
  lead: string;
  link: string;
  onClick: () => void;
  className?: string;
}) {
  return (
    <p className={`text-center text-sm text-muted-foreground ${className}`}>
      {lead}{" "}
      <button type="button" onClick={onClick} className={`font-medium text-foreground hover:underline ${LINK_FOCUS}`}>
        {link}
      </button>
    </p>
  );
}
