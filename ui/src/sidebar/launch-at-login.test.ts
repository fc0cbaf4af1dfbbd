import { describe, expect, it } from "vitest";
import { flipLaunchAtLogin, loadLaunchState, type LaunchState } from "./launch-at-login";

describe("launch at login", () => {
  it.each([
    ["on", async () => true, { enabled: true, error: null }],
    ["off", async () => false, { enabled: false, error: null }],
    ["a failure leaves it off with the text", async () => { throw "no autostart folder"; }, { enabled: false, error: "no autostart folder" }],
  ])("loads %s", async (_name, isEnabled, expected) => {
    expect(await loadLaunchState({ isEnabled, set: async (v) => v })).toEqual(expected);
  });

  it.each([
    ["on, accepted", true, async (v: boolean) => v, [{ enabled: true, error: null }, { enabled: true, error: null }]],
    ["on, the shell answers off", true, async () => false, [{ enabled: true, error: null }, { enabled: false, error: null }]],
    ["on, refused: back off with the text", true, async () => { throw new Error("permission denied"); },
      [{ enabled: true, error: null }, { enabled: false, error: "permission denied" }]],
    ["off, refused: back on", false, async () => { throw "busy"; }, [{ enabled: false, error: null }, { enabled: true, error: "busy" }]],
  ])("flips %s", async (_name, wanted, set, shown) => {
    const seen: LaunchState[] = [];
    await flipLaunchAtLogin({ isEnabled: async () => false, set }, wanted, (s) => seen.push(s));
    expect(seen).toEqual(shown);
  });
});
