// The busy flag of the power button around one connect or disconnect that
// the page itself runs (from the button or from an auto-connect request).
//
// The flag is held from the start until the command has answered and, after
// a success, until one more status query has been answered. Status replies
// of queries asked while the command ran describe the engine as it was then:
// a tunnel that is up by the time the connect answers can still arrive as
// "disconnected" or "connecting", and without the extra query the button
// would show "Tap to Connect" between the answer and the next poll. The
// status poller drops any reply older than the one applied, so once the
// extra query has answered no earlier reply can undo it.

export interface AttemptHooks {
  setBusy: (busy: boolean) => void;
  /** Queries the status once and applies the reply; settles when the query has, never fails. */
  refreshStatus: () => Promise<void>;
}

/** `work` answers whether the command succeeded; a failure ends the attempt at once. */
export async function runAttempt(work: () => Promise<boolean>, hooks: AttemptHooks): Promise<void> {
  hooks.setBusy(true);
  try {
    if (await work()) await hooks.refreshStatus();
  } finally {
    hooks.setBusy(false);
  }
}
