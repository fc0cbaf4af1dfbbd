// The dashboard and the server list in Chromium, mounted by a stand-in
// shell against a fake engine: connecting and disconnecting with live
// counters, a connect that fails three times, search and favourites, the
// upgrade prompt, and the kill switch around a live tunnel. Screenshots of
// each state are left in the artifacts folder.

import { mkdirSync } from "node:fs";
import path from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { LoginResult, ServerInfoResult, UserInfoResult } from "../src/bridge/types";
import { ARTIFACTS_DIR } from "./support/build";
import { fakeEngineScript, type FakeEngineOptions, type TimedCall } from "./support/fake-engine";
import { buildHarness, HARNESS_PATH } from "./support/harness-build";
import { serveFolder, type StaticServer } from "./support/static-server";

const DIST = path.join(ARTIFACTS_DIR, "harness-dist");
const SHOTS = path.join(ARTIFACTS_DIR, "ui");

let id = 100;
const server = (over: Partial<ServerInfoResult>): ServerInfoResult => ({
  vpnServerId: id++, ipId: 7, vpnType: 5, countryName: "Germany", countryShortCode: "de", serverName: "Frankfurt 1",
  serverCity: "Frankfurt", isFree: 1, isGaming: 0, isOnlineStream: 0, priority: 10, ...over,
});

const SERVERS: ServerInfoResult[] = [
  server({ serverName: "Frankfurt WG 1", priority: 1 }),
  server({ serverName: "Berlin Stream", serverCity: "Berlin", vpnType: 4, isOnlineStream: 1, isFree: 0 }),
  server({ serverName: "Munich TCP", serverCity: "Munich", vpnType: 6, isFree: 0 }),
  server({ serverName: "Paris UDP", countryName: "France", countryShortCode: "FR", serverCity: "Paris", vpnType: 1 }),
  server({ serverName: "New York Gaming", countryName: "United States", countryShortCode: " us ", serverCity: "New York", vpnType: 2, isGaming: 1, isFree: 0 }),
  server({ serverName: "London", countryName: "United Kingdom", countryShortCode: "UK", serverCity: "London", vpnType: 5, isFree: 0 }),
  server({ serverName: "Legacy", countryName: "Germany", serverCity: "Frankfurt", vpnType: 3 }),
];

const user = (over: Partial<UserInfoResult> = {}): UserInfoResult => ({
  userName: "ann@example.org", userType: 2, isExpired: false, daysRemaining: 12, expiryDateText: "Mar 14, 2027", ...over,
});
const login = (over: Partial<UserInfoResult> = {}): LoginResult => ({ userInfo: user(over), servers: SERVERS });

let server_: StaticServer;
let browser: Browser;
let page: Page;
let problems: string[] = [];
let warnings: string[] = [];

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  await buildHarness(DIST);
  server_ = await serveFolder(DIST);
  browser = await chromium.launch({
    executablePath: process.env.VELK_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
});

afterAll(async () => {
  await browser?.close();
  await server_?.close();
});

afterEach(async () => {
  expect(problems).toEqual([]);
  await page?.context().close();
});

async function open(options: FakeEngineOptions) {
  problems = [];
  warnings = [];
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  page = await context.newPage();
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
    if (m.type() === "warning") warnings.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  await page.addInitScript(fakeEngineScript(options));
  await page.goto(`${server_.origin}${HARNESS_PATH}`, { waitUntil: "networkidle" });
  await page.evaluate(() => document.fonts.ready);
}

const calls = () => page.evaluate(() => (window as unknown as { __velkCalls: TimedCall[] }).__velkCalls);
const commandsCalled = async (names: string[]) =>
  (await calls()).filter((c) => names.includes(c.cmd)).map((c) => (c.cmd === "vpn_set_kill_switch" ? `${c.cmd}(${String(c.args.enabled)})` : c.cmd));
const power = () => page.locator('[data-part="power"]');
const shot = (name: string) => page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
const cardValue = (label: string) => page.locator(`[data-card="${label}"] [data-part="value"]`).innerText();

/** Records every label the power button shows from now on, each change once. */
const recordPowerLabels = () =>
  page.evaluate(() => {
    const seen: string[] = [];
    const note = () => {
      const label = document.querySelector<HTMLElement>('[data-part="power"]')?.innerText ?? "";
      if (label !== "" && seen.at(-1) !== label) seen.push(label);
    };
    note();
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    (window as unknown as { __labels: string[] }).__labels = seen;
  });
const powerLabels = () => page.evaluate(() => (window as unknown as { __labels: string[] }).__labels);
/** Waits for a status reply that has just been applied, so a short connect ends before the next poll. */
const justAfterPoll = () =>
  page.waitForFunction(() => {
    const polls = (window as unknown as { __velkCalls: TimedCall[] }).__velkCalls.filter((c) => c.cmd === "vpn_status");
    return polls.length > 0 && Date.now() - polls.at(-1)!.at < 40;
  }, undefined, { polling: 5, timeout: 3000 });

describe("dashboard", () => {
  it("connects, shows rising counters and the new address, and disconnects", async () => {
    await open({ login: login(), connectMs: 1200 });
    await expect.poll(() => page.locator('[data-part="public-address"]').innerText()).toBe("Your IP: 203.0.113.7");
    expect(await power().innerText()).toBe("Tap to Connect");
    expect(await cardValue("Speed")).toBe("—\n—");
    expect(await cardValue("Data In / Out")).toBe("—");
    expect(await cardValue("Session")).toBe("—");
    expect(await page.locator('[data-part="server-card"]').innerText()).toBe("Germany\nFrankfurt");
    await shot("dashboard-disconnected");

    await power().click();
    await expect.poll(() => power().innerText()).toBe("Connecting…");
    expect(await power().isDisabled()).toBe(true);
    await shot("dashboard-connecting");

    await expect.poll(() => power().innerText(), { timeout: 5000 }).toBe("Disconnect");
    await expect.poll(() => page.locator('[data-part="public-address"]').innerText(), { timeout: 5000 }).toBe("Your IP: 198.51.100.20");
    expect(await page.locator('[data-part="status-line"]').innerText()).toBe("Frankfurt WG 1 · Frankfurt, Germany");
    await expect.poll(() => cardValue("Session"), { timeout: 5000 }).toMatch(/^00:00:0[1-9]$/);
    await expect.poll(() => cardValue("Speed"), { timeout: 5000 }).toMatch(/^\d+\.\d KB\/s\n\d+\.\d KB\/s$/);
    const first = await cardValue("Data In / Out");
    await page.waitForTimeout(1200);
    const later = await cardValue("Data In / Out");
    expect(first).toMatch(/^[\d.]+ KB\n[\d.]+ KB$/);
    expect(parseFloat(later)).toBeGreaterThan(parseFloat(first));
    expect(await page.evaluate(() => window.__harness.connected)).toBe(true);
    expect((await commandsCalled(["vpn_connect"]))).toEqual(["vpn_connect"]);
    expect((await calls()).find((c) => c.cmd === "vpn_connect")!.args).toEqual({ vpnServerId: SERVERS[0]!.vpnServerId, ipId: 7, vpnType: 5 });
    await page.mouse.move(0, 0);
    await shot("dashboard-connected");
    await page.locator('[data-part="sidebar"]').screenshot({ path: path.join(SHOTS, "sidebar.png") });

    // A second press while the disconnect runs starts nothing new.
    await power().click();
    await power().click({ force: true });
    await expect.poll(() => power().innerText(), { timeout: 5000 }).toBe("Tap to Connect");
    expect(await commandsCalled(["vpn_connect", "vpn_disconnect"])).toEqual(["vpn_connect", "vpn_disconnect"]);
    await expect.poll(() => cardValue("Speed")).toBe("—\n—");
    expect(await cardValue("Session")).toBe("—");
    expect(await page.evaluate(() => window.__harness.connected)).toBe(false);
  });

  it("never shows the address of the other connection state once the state has changed", async () => {
    await open({ login: login(), connectMs: 300 });
    const address = page.locator('[data-part="public-address"]');
    await expect.poll(() => address.innerText()).toBe("Your IP: 203.0.113.7");
    // Every state and address the page showed together, as each change lands.
    await page.evaluate(() => {
      const seen: string[] = [];
      const screen = document.querySelector<HTMLElement>('[data-screen="dashboard"]')!;
      const shown = document.querySelector('[data-part="public-address"]')!;
      new MutationObserver(() => {
        const now = `${screen.dataset.state} ${shown.textContent}`;
        if (seen.at(-1) !== now) seen.push(now);
      }).observe(screen, { subtree: true, childList: true, characterData: true, attributes: true });
      (window as unknown as { __seen: string[] }).__seen = seen;
    });
    await power().click();
    await expect.poll(() => address.innerText(), { timeout: 5000 }).toBe("Your IP: 198.51.100.20");
    await power().click();
    await expect.poll(() => address.innerText(), { timeout: 5000 }).toBe("Your IP: 203.0.113.7");
    const seen = await page.evaluate(() => (window as unknown as { __seen: string[] }).__seen);
    expect(seen).toContain("connected Detecting IP…");
    expect(seen.filter((s) => /^connected Your IP: 203|^disconnect\w* Your IP: 198/.test(s))).toEqual([]);
  });

  it("shows Connecting… from the click until the engine reports connected, also across attempts", async () => {
    // The connect answers well before the next poll: the page's last status
    // still says "disconnected" then, and the button must not fall back to
    // "Tap to Connect" until a status asked after the connect has arrived.
    await open({ login: login(), connectMs: 150, connectPlan: ["handshake failed (1)"] });
    await expect.poll(() => power().innerText()).toBe("Tap to Connect");
    await recordPowerLabels();
    await justAfterPoll();
    await power().click();
    await expect.poll(() => power().innerText(), { timeout: 8000 }).toBe("Disconnect");
    expect(await commandsCalled(["vpn_connect", "vpn_disconnect"])).toEqual(["vpn_connect", "vpn_disconnect", "vpn_connect"]);
    expect(await powerLabels()).toEqual(["Tap to Connect", "Connecting…", "Disconnect"]);
  });

  it("polls every second and redraws nothing while the state stays the same", async () => {
    await open({ login: login() });
    await expect.poll(() => page.locator('[data-part="public-address"]').innerText()).toBe("Your IP: 203.0.113.7");
    const before = await power().boundingBox();
    const mutations = await page.evaluate(async () => {
      let count = 0;
      const observer = new MutationObserver((list) => { count += list.length; });
      observer.observe(document.querySelector('[data-screen="dashboard"]')!, { subtree: true, childList: true, attributes: true, characterData: true });
      await new Promise((r) => setTimeout(r, 3200));
      observer.disconnect();
      return count;
    });
    expect(mutations).toBe(0);
    expect(await power().boundingBox()).toEqual(before);
    const polls = (await calls()).filter((c) => c.cmd === "vpn_status").map((c) => c.at);
    const gaps = polls.slice(1).map((t, i) => t - polls[i]!);
    expect(gaps.length).toBeGreaterThanOrEqual(3);
    for (const gap of gaps) expect(Math.abs(gap - 1000)).toBeLessThan(150);
  });

  it("tries three times, settling between attempts, and shows the last error", async () => {
    await open({ login: login(), connectMs: 100, connectPlan: ["handshake failed (1)", "handshake failed (2)", "handshake failed (3)"] });
    await power().click();
    await expect.poll(() => page.locator('[data-part="status-line"]').innerText(), { timeout: 10_000 }).toBe("handshake failed (3)");
    await expect.poll(() => power().innerText()).toBe("Tap to Connect");
    expect(await commandsCalled(["vpn_connect", "vpn_disconnect"])).toEqual([
      "vpn_connect", "vpn_disconnect", "vpn_connect", "vpn_disconnect", "vpn_connect",
    ]);
    const connects = (await calls()).filter((c) => c.cmd === "vpn_connect").map((c) => c.at);
    expect(connects[1]! - connects[0]!).toBeGreaterThanOrEqual(1100);
    expect(connects[2]! - connects[1]!).toBeGreaterThanOrEqual(1100);
    await page.mouse.move(0, 0);
    await shot("dashboard-error");
  });

  it("opens the subscription-expired prompt instead of connecting, and Upgrade without an address opens nothing", async () => {
    await open({ login: login({ isExpired: true, daysRemaining: 0, expiryDateText: "Jan 2, 2026" }) });
    await power().click();
    const dialog = page.locator('[data-dialog="upgrade"]');
    await expect.poll(() => dialog.isVisible()).toBe(true);
    expect(await dialog.locator("h2").innerText()).toBe("Subscription expired");
    expect(await dialog.locator("p").innerText()).toBe("Your plan ended on Jan 2, 2026. Renew it to keep connecting to the VPN.");
    await page.waitForTimeout(200);
    await shot("upgrade-prompt");
    await dialog.getByRole("button", { name: "Upgrade" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await commandsCalled(["vpn_connect", "plugin:opener|open_url"])).toEqual([]);
    expect(warnings.some((w) => w.includes("VELK_PAYMENT_URL"))).toBe(true);
    // The sidebar's plan card offers the renewal too.
    expect(await page.locator('[data-part="plan-card"]').innerText()).toContain("Renew plan");
  });
});

describe("kill switch", () => {
  it("asks before enabling around a live tunnel, then enables and reconnects in that order", async () => {
    await open({ login: login(), connectMs: 300 });
    await power().click();
    await expect.poll(() => power().innerText(), { timeout: 5000 }).toBe("Disconnect");
    const toggle = page.getByRole("switch", { name: "Kill switch" });

    await toggle.click();
    const dialog = page.locator('[data-dialog="kill-switch"]');
    await expect.poll(() => dialog.isVisible()).toBe(true);
    await page.waitForTimeout(200);
    await shot("kill-switch-confirm");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    expect(await commandsCalled(["vpn_set_kill_switch"])).toEqual([]);
    expect(await toggle.getAttribute("aria-checked")).toBe("false");

    const mark = (await calls()).length;
    await toggle.click();
    await dialog.getByRole("button", { name: "Reconnect & enable" }).click();
    await expect.poll(() => toggle.getAttribute("aria-checked"), { timeout: 8000 }).toBe("true");
    await expect.poll(() => power().innerText(), { timeout: 8000 }).toBe("Disconnect");
    const after = (await calls()).slice(mark).filter((c) => ["vpn_set_kill_switch", "vpn_disconnect", "vpn_connect"].includes(c.cmd));
    expect(after.map((c) => c.cmd)).toEqual(["vpn_set_kill_switch", "vpn_disconnect", "vpn_connect"]);
    expect(await page.locator('[data-part="kill-switch-pill"]').getAttribute("data-enabled")).toBe("true");
    await page.mouse.move(0, 0);
    await shot("dashboard-kill-switch-on");

    // Off goes at once, without a question; a refusal shows beside the control.
    await page.evaluate(() => (window as unknown as { __fakeEngine: { configure(o: object): void } }).__fakeEngine.configure({ killSwitchError: "kill switch: could not engage firewall (need privileges)" }));
    await toggle.click();
    await expect.poll(() => page.locator('[data-part="kill-switch-error"]').innerText()).toBe("kill switch: could not engage firewall (need privileges)");
    expect(await dialog.count()).toBe(0);
    expect(await toggle.getAttribute("aria-checked")).toBe("true");
  });
});

describe("server list", () => {
  const row = (name: string) => page.locator("[data-server]", { hasText: name });

  it("searches, groups, keeps favourites per user and ignores a corrupt entry", async () => {
    await page?.context().close();
    await open({ login: login() });
    await page.evaluate(() => localStorage.setItem("velk.favourites.ann@example.org", "{not json"));
    await page.getByRole("button", { name: "Servers" }).click();
    expect(await page.locator('[data-part="count"]').innerText()).toBe("6 servers available");
    expect(await page.locator("[data-country]").evaluateAll((els) => els.map((e) => e.getAttribute("data-country")))).toEqual([
      "France", "Germany", "United Kingdom", "United States",
    ]);
    expect(await page.locator("[data-server]").count()).toBe(0);
    expect(await page.locator('[data-country] [data-flag]').evaluateAll((els) => els.map((e) => e.getAttribute("data-flag")))).toEqual([
      "FR", "DE", "none", "US",
    ]);

    await page.getByPlaceholder("Search servers or locations…").fill("  MUN");
    expect(await page.locator("[data-server]").allInnerTexts()).toEqual(["Munich TCP\nOpenVPN TCP"]);
    await page.getByPlaceholder("Search servers or locations…").fill("zzz");
    expect(await page.locator('[data-part="empty"]').innerText()).toBe("No servers match your search or filters.");
    await page.getByPlaceholder("Search servers or locations…").fill("");

    await page.locator('[data-country="Germany"] > button').click();
    await page.locator('[data-city="Frankfurt"] > button').click();
    await row("Frankfurt WG 1").getByRole("button", { name: "Add to favourites" }).click();
    expect(await page.evaluate(() => localStorage.getItem("velk.favourites.ann@example.org"))).toBe(JSON.stringify([`${SERVERS[0]!.vpnServerId}-7`]));
    await page.getByRole("button", { name: "Favourite", exact: true }).click();
    expect(await page.locator("[data-server]").allInnerTexts()).toEqual(["Frankfurt WG 1\nWireGuard"]);
    await page.mouse.move(0, 0);
    await page.waitForTimeout(300); // let the chips' colour transition end
    await shot("servers");

    // Removing the last favourite returns to "All" and hides the chip.
    await row("Frankfurt WG 1").getByRole("button", { name: "Remove from favourites" }).click();
    expect(await page.locator('[data-part="chips"] button').allInnerTexts()).toEqual(["All", "Streaming", "Gaming"]);
    expect(await page.locator('[data-part="chips"] [aria-pressed="true"]').innerText()).toBe("All");
    expect(await page.evaluate(() => localStorage.getItem("velk.favourites.ann@example.org"))).toBe("[]");
    expect(await page.evaluate(() => localStorage.getItem("velk.favourites.default"))).toBeNull();
  });

  it("filters by protocol group", async () => {
    await open({ login: login() });
    await page.getByRole("button", { name: "Servers" }).click();
    await page.getByRole("button", { name: "Filter by protocol" }).click();
    await page.getByRole("menuitem", { name: "OpenVPN" }).click();
    await page.getByPlaceholder("Search servers or locations…").fill(" ");
    // Blanks filter nothing, and keep groups as the user left them (closed).
    expect(await page.locator("[data-server]").count()).toBe(0);
    await page.getByPlaceholder("Search servers or locations…").fill("a");
    expect(await page.locator("[data-server]").allInnerTexts()).toEqual(["Paris UDP\nOpenVPN UDP", "Munich TCP\nOpenVPN TCP"]);
  });

  it("asks before connecting, and the dashboard then connects to the pick", async () => {
    await open({ login: login(), connectMs: 200 });
    await page.getByRole("button", { name: "Servers" }).click();
    await page.getByPlaceholder("Search servers or locations…").fill("paris");
    await row("Paris UDP").locator("button").first().click();
    const dialog = page.locator('[data-dialog="confirm-pick"]');
    expect(await dialog.locator("h2").innerText()).toBe("Connect to this server?");
    expect(await dialog.locator("p").innerText()).toBe("Paris UDP — Paris, France.\nWe'll connect you and take you to the dashboard.");
    await page.waitForTimeout(200);
    await shot("servers-confirm");
    await dialog.getByRole("button", { name: "Yes, connect" }).click();
    await expect.poll(() => power().innerText(), { timeout: 5000 }).toBe("Disconnect");
    const connect = (await calls()).find((c) => c.cmd === "vpn_connect")!;
    expect(connect.args).toEqual({ vpnServerId: SERVERS[3]!.vpnServerId, ipId: 7, vpnType: 1 });
    expect(await page.evaluate(() => window.__harness.pending)).toBe(false);
  });

  it("shows Connecting… after Yes, connect until the engine reports connected", async () => {
    await open({ login: login(), connectMs: 150 });
    await page.getByRole("button", { name: "Servers" }).click();
    await page.getByPlaceholder("Search servers or locations…").fill("paris");
    await row("Paris UDP").locator("button").first().click();
    await recordPowerLabels();
    await page.locator('[data-dialog="confirm-pick"]').getByRole("button", { name: "Yes, connect" }).click();
    await expect.poll(() => power().innerText(), { timeout: 5000 }).toBe("Disconnect");
    expect(await commandsCalled(["vpn_connect"])).toEqual(["vpn_connect"]);
    // From the dashboard's first frame on, before its first status reply.
    expect(await powerLabels()).toEqual(["Connecting…", "Disconnect"]);

    // Switching from a live tunnel: the disconnect first, then the connect, all of it busy.
    await page.evaluate(() => (window as unknown as { __fakeEngine: { configure(o: object): void } }).__fakeEngine.configure({ connectMs: 1200 }));
    await page.getByRole("button", { name: "Servers" }).click();
    await page.getByPlaceholder("Search servers or locations…").fill("frankfurt wg");
    await row("Frankfurt WG 1").locator("button").first().click();
    await recordPowerLabels();
    await page.locator('[data-dialog="confirm-pick"]').getByRole("button", { name: "Yes, switch" }).click();
    await expect.poll(() => power().innerText()).toBe("Connecting…");
    await page.mouse.move(0, 0);
    await shot("dashboard-switching");
    await expect.poll(() => power().innerText(), { timeout: 8000 }).toBe("Disconnect");
    expect(await commandsCalled(["vpn_connect", "vpn_disconnect"])).toEqual(["vpn_connect", "vpn_disconnect", "vpn_connect"]);
    expect(await powerLabels()).toEqual(["Connecting…", "Disconnect"]);
  });

  it("locks the paid servers of a Free plan behind the upgrade prompt, stars still work", async () => {
    await open({ login: login({ userType: 3, daysRemaining: null, expiryDateText: null }) });
    await page.getByRole("button", { name: "Servers" }).click();
    await page.getByPlaceholder("Search servers or locations…").fill("new york");
    expect(await row("New York Gaming").getAttribute("data-locked")).toBe("true");
    expect(await row("New York Gaming").evaluate((e) => getComputedStyle(e).opacity)).toBe("0.6");
    await row("New York Gaming").getByRole("button", { name: "Add to favourites" }).click();
    expect(await row("New York Gaming").getByRole("button", { name: "Remove from favourites" }).count()).toBe(1);
    await row("New York Gaming").locator("button").first().click();
    const dialog = page.locator('[data-dialog="upgrade"]');
    expect(await dialog.locator("h2").innerText()).toBe("Premium server");
    expect(await dialog.locator("p").innerText()).toBe("This server is not available on your plan. Upgrade to unlock every location.");
    await page.waitForTimeout(200);
    await shot("servers-upgrade-prompt");
    await dialog.getByRole("button", { name: "Not now" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    expect(await page.locator('[data-part="plan-card"]').innerText()).toMatch(/Free plan[\s\S]*Upgrade/);
  });
});
