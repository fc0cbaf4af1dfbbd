// The public-address schedule. After the screen is shown, and again after
// every change of the connected flag, the address is asked up to four times
// (400 ms after the start, then 1100, 2000 and 2500 ms after each previous
// answer), until an answer differs from the address known before the run.
// On a fresh showing there is no baseline and the first answer ends the run.
// A new run cancels the previous one's timer and makes its late answer count
// for nothing.

export const ADDRESS_SCHEDULE_MS = [400, 1500, 3500, 6000] as const;

export interface AddressRun {
  cancel(): void;
}

export interface AddressRunOptions {
  /** The last known address at the start of the run. */
  baseline: string | null;
  query: () => Promise<string>;
  /** A successful answer: the shown and last known address. */
  onAddress: (address: string) => void;
}

export function startAddressRun({ baseline, query, onAddress }: AddressRunOptions): AddressRun {
  let cancelled = false;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const ask = async (index: number) => {
    timer = undefined;
    let again: boolean;
    try {
      const address = await query();
      if (cancelled) return;
      onAddress(address);
      again = baseline !== null && address === baseline;
    } catch {
      if (cancelled) return;
      again = true;
    }
    const next = index + 1;
    if (again && next < ADDRESS_SCHEDULE_MS.length) {
      timer = setTimeout(() => void ask(next), ADDRESS_SCHEDULE_MS[next]! - ADDRESS_SCHEDULE_MS[index]!);
    }
  };

  timer = setTimeout(() => void ask(0), ADDRESS_SCHEDULE_MS[0]);
  return {
    cancel() {
      cancelled = true;
      if (timer !== undefined) clearTimeout(timer);
    },
  };
}
