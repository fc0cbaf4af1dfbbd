// The one path from the page to native code.
//
// The window registers a WebKit script message handler named "velk" that
// answers with a reply: `window.webkit.messageHandlers.velk.postMessage(
// {cmd, args})` returns a promise that fulfils with the command's JSON value
// and rejects with an Error whose message is the command's error text.
// `invoke` turns that into the page's contract: fulfil with the value (null
// for a command without one), reject with the plain error text as a string.
//
// The transport is swappable so tests can answer commands without a window;
// a browser test can also define `window.webkit.messageHandlers.velk` before
// the page loads, since the default transport looks it up on every call.

export type CommandArgs = Record<string, unknown>;

/** Delivers one command and settles with the native side's raw answer. */
export type Transport = (cmd: string, args: CommandArgs) => Promise<unknown>;

interface ReplyingMessageHandler {
  postMessage(message: { cmd: string; args: CommandArgs }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ReplyingMessageHandler | undefined> };
  }
}

export const BRIDGE_UNAVAILABLE = "The native command bridge is not available";

export const webkitTransport: Transport = (cmd, args) => {
  const handler = globalThis.window?.webkit?.messageHandlers?.velk;
  if (!handler) return Promise.reject(BRIDGE_UNAVAILABLE);
  return handler.postMessage({ cmd, args });
};

let transport: Transport = webkitTransport;

/** Replaces the transport, for tests; returns the one it replaced. */
export function setTransport(next: Transport): Transport {
  const previous = transport;
  transport = next;
  return previous;
}

export function resetTransport(): void {
  transport = webkitTransport;
}

/**
 * The plain text of a rejection. WebKit rejects with an Error carrying the
 * native text as its message; a fake may reject with the text itself.
 */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason !== null && typeof reason === "object" && "message" in reason) {
    const message = reason.message;
    if (typeof message === "string") return message;
  }
  return String(reason);
}

/** Runs one command: fulfils with its JSON value, rejects with its error text. */
export async function invoke<T>(cmd: string, args: CommandArgs = {}): Promise<T> {
  let reply: unknown;
  try {
    reply = await transport(cmd, args);
  } catch (reason) {
    throw errorText(reason);
  }
  return (reply === undefined ? null : reply) as T;
}
