// What the page uses of the window shell besides the application's commands:
// the window's close request, its focus event and the URL opener.
//
// The shell delivers an event by dispatching a DOM CustomEvent named
// "velk:" + event on `window`. While the page holds a "close-requested"
// listener, registered with the shell's "plugin:event|listen", closing the
// window only sends that event and the page decides (it ends the program
// with quit_app); without one the window closes normally. Focus events
// arrive without registration.

import { invoke } from "./transport";

const CLOSE_REQUESTED = "close-requested";
const EVENT_PREFIX = "velk:";

/**
 * Takes over the window's close request: `handler` runs for each request and
 * the window stays open. Returns the function that gives it back.
 */
export function onCloseRequested(handler: () => void): () => void {
  const listener = () => handler();
  // Listen in the page before asking the shell to hold the close, so that no
  // request can arrive with nobody to hear it.
  window.addEventListener(EVENT_PREFIX + CLOSE_REQUESTED, listener);
  const registration = invoke<number>("plugin:event|listen", { event: CLOSE_REQUESTED });
  // A failed registration leaves the shell's default in force: the window
  // simply closes.
  registration.catch(() => {});

  let disposed = false;
  return () => {
    if (disposed) return;
    disposed = true;
    window.removeEventListener(EVENT_PREFIX + CLOSE_REQUESTED, listener);
    registration
      .then((eventId) => invoke<null>("plugin:event|unlisten", { event: CLOSE_REQUESTED, eventId }))
      .catch(() => {});
  };
}

/** Runs `handler` whenever the window gains the focus; returns the unsubscribe. */
export function onWindowFocus(handler: () => void): () => void {
  const listener = () => handler();
  window.addEventListener(EVENT_PREFIX + "focus", listener);
  return () => window.removeEventListener(EVENT_PREFIX + "focus", listener);
}

/** Opens an http, https, mailto or tel address in the system's default handler. */
export const openUrl = (url: string) => invoke<null>("plugin:opener|open_url", { url });
