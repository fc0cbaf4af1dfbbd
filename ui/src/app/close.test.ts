import { describe, expect, it } from "vitest";
import { DISCONNECTED_STATUS, type VpnState, type VpnStatus } from "../bridge/types";
import { closeTexts, createCloseGuard } from "./close";
import { fakeCommands, type Answer } from "./fake-commands.test-support";

const status = (state: VpnState, killSwitch = false): VpnStatus => ({ ...DISCONNECTED_STATUS, state, killSwitch });

const ACTIVE = ["Disconnect and quit Velk?", "Stay connected", "Disconnect & quit"];
const IDLE = ["Quit Velk?", "Cancel", "Quit"];

describe("close confirmation texts", () => {
  it.each<[string, VpnStatus, string[]]>([
    ["connected", status("connected"), ACTIVE],
    ["connecting", status("connecting"), ACTIVE],
    ["disconnecting", status("disconnecting"), ACTIVE],
    ["disconnected with the kill switch on", status("disconnected", true), ACTIVE],
    ["error with the kill switch on", status("error", true), ACTIVE],
    ["disconnected", status("disconnected"), IDLE],
    ["error", status("error"), IDLE],
  ])("%s", (_name, s, [title, cancel, confirm]) => {
    expect(closeTexts(s)).toMatchObject({ title, cancel, confirm });
  });

  it("has the descriptions of both cases", () => {
    expect(closeTexts(status("connected")).description).toBe(
      "Closing the window disconnects the VPN and quits Velk completely. You can reopen the app any time to reconnect.",
    );
    expect(closeTexts(status("disconnected")).description).toBe(
      "You're not connected right now. Closing the window quits Velk completely — you can reopen the app any time.",
    );
  });
});

function guard(answers: Record<string, Answer>) {
  const log: string[] = [];
  const shown: (VpnStatus | null)[] = [];
  const g = createCloseGuard(fakeCommands(answers, log), (s) => shown.push(s));
  return { log, shown, g };
}

describe("close requests", () => {
  it("a failing vpn_status shows the disconnected status, and Quit still disconnects first", async () => {
    const { log, shown, g } = guard({ vpn_status: { error: "service down" }, vpn_disconnect: { error: "x" }, quit_app: { value: null } });
    await g.request();
    expect(shown).toEqual([DISCONNECTED_STATUS]);
    expect(closeTexts(shown[0]!).title).toBe("Quit Velk?");
    await g.confirm();
    expect(log).toEqual(["vpn_status", "vpn_disconnect", "quit_app"]);
    expect(shown.at(-1)).toBeNull();
  });

  it("a second request while one is open refreshes the same confirmation", async () => {
    const { shown, g } = guard({ vpn_status: { value: status("connected") } });
    await g.request();
    await g.request();
    // Two updates of one state, never a second dialog: the shell holds one status.
    expect(shown).toEqual([status("connected"), status("connected")]);
  });

  it("the newest request's status wins over an older one answered later", async () => {
    const log: string[] = [];
    const shown: (VpnStatus | null)[] = [];
    const answers: ((s: VpnStatus) => void)[] = [];
    const cmds = fakeCommands({}, log);
    cmds.vpnStatus = () => new Promise((resolve) => answers.push(resolve));
    const g = createCloseGuard(cmds, (s) => shown.push(s));
    const first = g.request();
    const second = g.request();
    answers[1]!(status("disconnected"));
    answers[0]!(status("connected"));
    await Promise.all([first, second]);
    expect(shown).toEqual([status("disconnected")]);
  });

  it("cancel closes it and nothing else happens", async () => {
    const { log, shown, g } = guard({ vpn_status: { value: status("connected") } });
    await g.request();
    g.cancel();
    expect(shown).toEqual([status("connected"), null]);
    expect(log).toEqual(["vpn_status"]);
  });

  it("ignores close requests while quitting, and listens again if the program did not end", async () => {
    const log: string[] = [];
    let endQuit!: () => void;
    const cmds = fakeCommands({ vpn_status: { value: status("disconnected") }, vpn_disconnect: { value: null } }, log);
    cmds.quitApp = () => (log.push("quit_app"), new Promise((resolve) => (endQuit = () => resolve(null))));
    const shown: (VpnStatus | null)[] = [];
    const g = createCloseGuard(cmds, (s) => shown.push(s));
    await g.request();
    const quitting = g.confirm();
    await new Promise((r) => setTimeout(r, 0));
    await g.request();
    expect(log).toEqual(["vpn_status", "vpn_disconnect", "quit_app"]);
    endQuit();
    await quitting;
    await g.request();
    expect(log.at(-1)).toBe("vpn_status");
  });
});
