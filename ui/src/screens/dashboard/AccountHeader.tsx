// Who is signed in and on which plan, with a button that copies the name.

import { Check, Copy } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { UserInfoResult } from "../../bridge/types";
import { Hint } from "../../controls/Hint";
import { planOf } from "../../plans/plans";

const COPY_RESULT_MS = 1600;

export function AccountHeader({ user }: { user: UserInfoResult | null }) {
  const [copied, setCopied] = useState<"ok" | "failed" | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  if (!user) return <div data-part="account-header" className="min-w-0 flex-1" />;

  const name = user.userName;
  const plan = planOf(user.userType);

  const copy = async () => {
    let result: "ok" | "failed";
    try {
      await navigator.clipboard.writeText(name);
      result = "ok";
    } catch {
      result = "failed";
    }
    setCopied(result);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(null), COPY_RESULT_MS);
  };

  return (
    <div data-part="account-header" className="flex min-w-0 flex-1 items-center gap-2">
      <Hint text={name || "Not signed in"} side="bottom">
        <span data-part="user-name" className="truncate text-sm font-medium">
          {name || "—"}
        </span>
      </Hint>
      <button
        type="button"
        aria-label="Copy email address"
        onClick={() => void copy()}
        className="inline-flex size-6 shrink-0 items-center justify-center rounded-md text-muted-foreground transition-colors hover:bg-accent hover:text-foreground"
      >
        {copied === "ok" ? <Check className="size-3.5 text-emerald-600" aria-hidden /> : <Copy className="size-3.5" aria-hidden />}
      </button>
      {copied === "failed" && <span className="shrink-0 text-xs text-red-500">Couldn't copy</span>}
      <span
        data-part="plan-badge"
        className={
          "shrink-0 rounded-full px-2 py-0.5 text-[10px] font-semibold tracking-widest uppercase " +
          (plan.paid ? "bg-amber-400/20 text-amber-700" : "bg-muted text-muted-foreground")
        }
      >
        {plan.name}
      </span>
    </div>
  );
}
