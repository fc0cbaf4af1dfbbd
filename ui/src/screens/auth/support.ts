// What the account screens share: the callbacks they get from the shell and
// the one way a command runs from a screen — busy while it runs, its
// failure text, unchanged, in the error line.

import { useCallback, useState } from "react";
import { bridge } from "../../bridge/commands";
import type { LoginResult } from "../../bridge/types";
import { errorText } from "../../bridge/transport";
import type { NavigateFn } from "../../app/screen-props";
import { useBusy } from "../../components/auth/use-busy";

export interface AccountScreenProps {
  onNavigate: NavigateFn;
  onLoginSuccess: (loginData: LoginResult) => void;
}

/** Runs a command step; its failure text, unchanged, becomes the screen's error. */
export async function showingFailure(setError: (text: string) => void, step: () => Promise<void>): Promise<void> {
  try {
    await step();
  } catch (reason) {
    setError(errorText(reason));
  }
}

/** The screen's busy flag and error line, and `start` for a step that sets both. */
export function useCommandAction() {
  const [error, setError] = useState("");
  const [busy, run] = useBusy();
  const start = useCallback(
    (step: () => Promise<void>) =>
      void run(async () => {
        setError("");
        await showingFailure(setError, step);
      }),
    [run],
  );
  return { busy, error, setError, start };
}

/** The Google sign-in step of the sign-in and sign-up screens. */
export const googleSignIn = (onLoginSuccess: (loginData: LoginResult) => void) => async () =>
  onLoginSuccess(await bridge.googleLogin());
