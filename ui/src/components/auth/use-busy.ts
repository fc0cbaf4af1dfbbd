// The busy flag of a screen's action. A second start while one runs is
// dropped at once, before the disabled button has even been redrawn, so a
// double click or a held Enter key never sends a command twice.

import { useCallback, useRef, useState } from "react";

export function useBusy() {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const run = useCallback(async (task: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await task();
    } finally {
      running.current = false;
      setBusy(false);
    }
  }, []);
  return [busy, run] as const;
}
