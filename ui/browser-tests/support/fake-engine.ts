// A fake native side with a small engine behind it, for the main view's
// browser tests: connects take time and can fail by a script, a connected
// tunnel's counters grow with time, the public address changes with the
// tunnel, and every call is recorded with its time. Tests change its
// behaviour while the page runs through `window.__fakeEngine.configure`.

import type { LoginResult } from "../../src/bridge/types";

export interface FakeEngineOptions {
  login: LoginResult;
  /** One entry per vpn_connect: null succeeds, a text fails with it; past the end, success. */
  connectPlan?: (string | null)[];
  connectMs?: number;
  disconnectMs?: number;
  killSwitch?: boolean;
  killSwitchError?: string | null;
  autostart?: boolean;
  addressOff?: string;
  addressOn?: string;
}

export interface TimedCall {
  cmd: string;
  args: Record<string, unknown>;
  at: number;
}

export function fakeEngineScript(options: FakeEngineOptions): string {
  return `(() => {
    const o = Object.assign({
      connectPlan: [], connectMs: 600, disconnectMs: 300, killSwitch: false, killSwitchError: null,
      autostart: false, addressOff: "203.0.113.7", addressOn: "198.51.100.20",
    }, ${JSON.stringify(options)});
    const calls = [];
    const e = { state: "disconnected", since: null, error: null, killSwitch: o.killSwitch, attempt: 0, generation: 0 };
    const wait = (ms) => new Promise((r) => setTimeout(r, ms));
    const status = () => {
      const up = e.state === "connected" ? Date.now() - e.since : 0;
      return { state: e.state, bytesRx: Math.floor(up * 48.5), bytesTx: Math.floor(up * 7.3),
               connectedSinceMs: e.state === "connected" ? e.since : null, error: e.error, killSwitch: e.killSwitch };
    };
    const handlers = {
      vpn_status: async () => status(),
      vpn_connect: async () => {
        if (e.state === "connected" || e.state === "connecting") throw "Already connected";
        const outcome = o.connectPlan[e.attempt++] ?? null;
        const generation = ++e.generation;
        e.state = "connecting"; e.error = null;
        await wait(o.connectMs);
        if (generation !== e.generation) throw "connection superseded by a newer request";
        if (outcome !== null) { e.state = "disconnected"; throw outcome; }
        e.state = "connected"; e.since = Date.now();
        return null;
      },
      vpn_disconnect: async () => {
        e.generation++;
        if (e.state === "disconnected" || e.state === "error") return null;
        e.state = "disconnecting";
        await wait(o.disconnectMs);
        e.state = "disconnected"; e.since = null;
        return null;
      },
      vpn_set_kill_switch: async ({ enabled }) => {
        if (o.killSwitchError) throw o.killSwitchError;
        e.killSwitch = enabled;
        return null;
      },
      get_public_ip: async () => { await wait(50); return e.state === "connected" ? o.addressOn : o.addressOff; },
      autostart_is_enabled: async () => o.autostart,
      autostart_set: async ({ enabled }) => { o.autostart = enabled; return enabled; },
      sync_account: async () => o.login,
      "plugin:opener|open_url": async () => null,
      "plugin:event|listen": async () => 1,
    };
    Object.defineProperty(window, "__velkCalls", { value: calls });
    Object.defineProperty(window, "__velkLogin", { value: o.login });
    Object.defineProperty(window, "__fakeEngine", { value: {
      configure: (changes) => Object.assign(o, changes),
      engine: e,
    } });
    window.webkit = { messageHandlers: { velk: {
      postMessage(message) {
        calls.push({ ...JSON.parse(JSON.stringify(message)), at: Date.now() });
        const handler = handlers[message.cmd];
        if (!handler) return Promise.reject(new Error("Command " + message.cmd + " not found"));
        return handler(message.args ?? {}).catch((text) => { throw new Error(String(text)); });
      },
    } } };
  })();`;
}
