// What the account screens share: the callbacks they get from the shell and
// the one way a command failure reaches their error line.

import type { LoginResult } from "../../bridge/types";
import { errorText } from "../../bridge/transport";
import type { NavigateFn } from "../../app/screen-props";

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
