// The rules of one connect: up to three `vpn_connect` attempts for one
// server, and the errors that retrying cannot mend (an upgrade error, a
// time-out, refused credentials, a connection already up or superseded, a
// missing session or server), which end it at once. Between attempts the
// tunnel is taken down, the engine is given up to the idle-wait limit to
// become idle, polled every idle-wait step, and then the retry pause to
// settle. The states that carry this out are in connection.ts.

export const CONNECT_ATTEMPTS = 3;
export const RETRY_PAUSE_MS = 1000;
export const IDLE_WAIT_LIMIT_MS = 12_000;
export const IDLE_WAIT_STEP_MS = 300;

export const STOP_TEXTS = [
  "UPGRADE_REQUIRED:",
  "connection timed out",
  "authentication failed",
  "Already connected",
  "connection superseded",
  "Not logged in",
  "Selected server not found",
  "has no IP address",
] as const;

export const isStopError = (text: string) => STOP_TEXTS.some((stop) => text.includes(stop));
