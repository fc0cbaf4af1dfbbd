import { describe, expect, it, vi } from "vitest";
import { flagCode } from "./flags";
import { openPaymentPage, paymentUrlProblem, takePaymentPageFlag } from "./payment";
import { planOf, serverKey, tunnelType, upgradeMessage } from "./plans";

describe("vocabulary", () => {
  it("names a server by its ids", () => expect(serverKey({ vpnServerId: 12, ipId: 345 })).toBe("12-345"));

  it.each([
    [1, "Card", true], [2, "Premium", true], [3, "Free", false], [0, "Unknown", false], [9, "Unknown", false],
  ])("userType %d is %s (paid look %s)", (type, name, paid) => expect(planOf(type)).toMatchObject({ name, paid }));

  it.each([
    [1, "OpenVPN UDP", "#ea7e20", 1], [2, "OpenConnect", "#1b6ac6", 2], [4, "Shadowsocks", "#3b9c7a", 4],
    [5, "WireGuard", "#88171a", 5], [6, "OpenVPN TCP", "#ea7e20", 1], [3, "VPN", "currentColor", null],
  ])("vpnType %d is %s", (type, label, colour, group) => expect(tunnelType(type)).toMatchObject({ label, colour, group }));

  it.each([
    ["gb", "GB"], [" us ", "US"], ["xk", "XK"], ["EU", "EU"], ["UK", null], ["GBR", null], ["", null], [null, null], [undefined, null],
  ])("flag code of %j is %j", (code, flag) => expect(flagCode(code)).toBe(flag));

  it.each([
    ["UPGRADE_REQUIRED:  Get Premium  ", "Get Premium"],
    ["UPGRADE_REQUIRED:", ""],
    ["error: UPGRADE_REQUIRED: x", null],
    [new Error("UPGRADE_REQUIRED:go"), "go"],
    [{ code: 1 }, null],
  ])("upgrade message of %j is %j", (error, message) => expect(upgradeMessage(error)).toBe(message));
});

describe("payment page", () => {
  it.each([
    ["", "no payment page address was set when the page was built (VELK_PAYMENT_URL)"],
    ["http://pay.example/", "the payment page address is not an https address"],
    ["not a url", "the payment page address is not an https address"],
    ["https://pay.example/checkout", null],
  ])("address %j: %j", (url, problem) => expect(paymentUrlProblem(url)).toBe(problem));

  it("without an address does nothing and says why", async () => {
    const open = vi.fn(async () => null);
    const warn = vi.fn();
    await openPaymentPage({ url: "", open, warn });
    expect(open).not.toHaveBeenCalled();
    expect(warn).toHaveBeenCalledWith(expect.stringContaining("VELK_PAYMENT_URL"));
    expect(takePaymentPageFlag()).toBe(false);
  });

  it("sets the flag once the opener succeeded, and taking it clears it", async () => {
    const warn = vi.fn();
    await openPaymentPage({ url: "https://pay.example/", open: async () => { throw "denied"; }, warn });
    expect(takePaymentPageFlag()).toBe(false);
    const open = vi.fn(async () => null);
    await openPaymentPage({ url: "https://pay.example/", open, warn });
    expect(open).toHaveBeenCalledWith("https://pay.example/");
    expect(takePaymentPageFlag()).toBe(true);
    expect(takePaymentPageFlag()).toBe(false);
    expect(warn).not.toHaveBeenCalled();
  });
});
