// The payment page: its address is fixed when the page is built
// (VELK_PAYMENT_URL); opening it goes through the window shell's URL opener,
// and a page-wide flag tells the shell to sync the account when the user
// comes back to the window.

import { openUrl } from "../bridge/window-shell";

declare const __VELK_PAYMENT_URL__: string;

export const PAYMENT_URL: string = typeof __VELK_PAYMENT_URL__ === "string" ? __VELK_PAYMENT_URL__ : "";

let paymentPageOpened = false;

/** Why an address cannot be opened as the payment page, or null when it can. */
export function paymentUrlProblem(url: string): string | null {
  if (url === "") return "no payment page address was set when the page was built (VELK_PAYMENT_URL)";
  try {
    if (new URL(url).protocol === "https:") return null;
  } catch {
    // falls through to the refusal below
  }
  return "the payment page address is not an https address";
}

export interface PaymentDeps {
  url: string;
  open: (url: string) => Promise<unknown>;
  warn: (message: string) => void;
}

const defaultDeps = (): PaymentDeps => ({ url: PAYMENT_URL, open: openUrl, warn: console.warn });

/**
 * Opens the payment page in the system browser. Without a usable address it
 * does nothing but say why in the console; a failed opener call leaves the
 * flag clear and shows nothing.
 */
export async function openPaymentPage(deps: PaymentDeps = defaultDeps()): Promise<void> {
  const problem = paymentUrlProblem(deps.url);
  if (problem) {
    deps.warn(`Payment page not opened: ${problem}`);
    return;
  }
  try {
    await deps.open(deps.url);
    paymentPageOpened = true;
  } catch {
    // The user sees nothing happen and can press again.
  }
}

/** Answers whether the payment page was opened since the last call, and clears it. */
export function takePaymentPageFlag(): boolean {
  const was = paymentPageOpened;
  paymentPageOpened = false;
  return was;
}
