import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetTransport, setTransport, type CommandArgs } from "./transport";
import { onCloseRequested, onWindowFocus, openUrl } from "./window-shell";

interface Sent {
  cmd: string;
  args: CommandArgs;
}

let sent: Sent[];
let page: EventTarget;

const closeRequest = () => page.dispatchEvent(new CustomEvent("velk:close-requested", { detail: null }));
const focus = () => page.dispatchEvent(new CustomEvent("velk:focus", { detail: null }));
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  page = new EventTarget();
  (globalThis as { window?: unknown }).window = page;
  sent = [];
  setTransport((cmd, args) => {
    sent.push({ cmd, args });
    return cmd === "plugin:event|listen" ? Promise.resolve(7) : Promise.resolve(null);
  });
});

afterEach(() => {
  resetTransport();
  delete (globalThis as { window?: unknown }).window;
});

describe("close request", () => {
  it("hears every request once registered, and asks the shell to hold the close", async () => {
    let heard = 0;
    onCloseRequested(() => heard++);
    closeRequest();
    closeRequest();
    expect(heard).toBe(2);
    expect(sent).toEqual([{ cmd: "plugin:event|listen", args: { event: "close-requested" } }]);
  });

  it("listens in the page before the shell starts holding the close", async () => {
    let heard = 0;
    // The shell delivers a request the moment it has the listener.
    setTransport((cmd) => {
      if (cmd === "plugin:event|listen") closeRequest();
      return Promise.resolve(1);
    });
    onCloseRequested(() => heard++);
    expect(heard).toBe(1);
  });

  it("gives the close back: no more requests reach the page and the shell forgets the listener", async () => {
    let heard = 0;
    const dispose = onCloseRequested(() => heard++);
    await settle();
    dispose();
    dispose();
    closeRequest();
    await settle();
    expect(heard).toBe(0);
    expect(sent).toEqual([
      { cmd: "plugin:event|listen", args: { event: "close-requested" } },
      { cmd: "plugin:event|unlisten", args: { event: "close-requested", eventId: 7 } },
    ]);
  });

  it("unlistens even when given back before the shell answered the registration", async () => {
    let answer!: (id: number) => void;
    setTransport((cmd, args) => {
      sent.push({ cmd, args });
      return cmd === "plugin:event|listen" ? new Promise((r) => (answer = r)) : Promise.resolve(null);
    });
    const dispose = onCloseRequested(() => {});
    dispose();
    answer(3);
    await settle();
    expect(sent.at(-1)).toEqual({ cmd: "plugin:event|unlisten", args: { event: "close-requested", eventId: 3 } });
  });

  it("a refused registration raises nothing and sends no unlisten", async () => {
    setTransport((cmd, args) => {
      sent.push({ cmd, args });
      return Promise.reject(new Error("listen not allowed on window \"main\" for this origin"));
    });
    const dispose = onCloseRequested(() => {});
    await settle();
    dispose();
    await settle();
    expect(sent.map((s) => s.cmd)).toEqual(["plugin:event|listen"]);
  });
});

describe("focus and URL opener", () => {
  it("runs the focus handler for each focus event until unsubscribed", () => {
    let focused = 0;
    const dispose = onWindowFocus(() => focused++);
    focus();
    focus();
    dispose();
    focus();
    expect(focused).toBe(2);
    expect(sent).toEqual([]);
  });

  it("opens an address through the shell's opener", async () => {
    await openUrl("https://example.com/pay?plan=1");
    expect(sent).toEqual([{ cmd: "plugin:opener|open_url", args: { url: "https://example.com/pay?plan=1" } }]);
  });
});
