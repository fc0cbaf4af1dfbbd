// Page-wide memory that the payment page was opened, so the first window
// focus afterwards (the user coming back from the browser) refreshes the
// account once.

let paymentPageOpened = false;

export function markPaymentPageOpened(): void {
  paymentPageOpened = true;
}

/** Answers whether the payment page was opened since the last call, and forgets it. */
export function takePaymentPageFlag(): boolean {
  const was = paymentPageOpened;
  paymentPageOpened = false;
  return was;
}
