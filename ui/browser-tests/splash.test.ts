// The built page in Chromium: the splash screen renders with the theme's
// font, colours, layout and animations, loads only root-absolute files of its
// own origin, and logs no error.

import { readFileSync } from "node:fs";
import path from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { COMMAND_NAMES } from "../src/bridge/commands";
import { ARTIFACTS_DIR, DIST_DIR as DIST } from "./support/build";
import { fakeNativeScript, type RecordedCall } from "./support/fake-native";
import { serveFolder, type StaticServer } from "./support/static-server";


let server: StaticServer;
let browser: Browser;
let page: Page;
const problems: string[] = [];
const requested: string[] = [];

beforeAll(async () => {
  server = await serveFolder(DIST);
  browser = await chromium.launch({
    executablePath: process.env.VELK_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  page.on("console", (m) => { if (m.type() === "error") problems.push(`console: ${m.text()}`); });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("requestfailed", (r) => problems.push(`request failed: ${r.url()}`));
  page.on("request", (r) => requested.push(r.url()));
  page.on("response", (r) => { if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`); });
  // The first-run check never answers, so the splash stays in view.
  await page.addInitScript(fakeNativeScript({ is_first_run: { pending: true } }));
  await page.goto(`${server.origin}/`, { waitUntil: "networkidle" });
  await page.evaluate(() => document.fonts.ready);
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

describe("document", () => {
  it("is the English page titled Velk with its favicon, one module script and one style sheet", async () => {
    const doc = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      title: document.title,
      icon: document.querySelector('link[rel="icon"]')?.getAttribute("href"),
      viewport: document.querySelector('meta[name="viewport"]')?.getAttribute("content"),
      scripts: [...document.scripts].map((s) => [s.type, s.getAttribute("src")]),
      sheets: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute("href")),
      bodyChildren: [...document.body.children].map((c) => c.id),
    }));
    expect(doc.lang).toBe("en");
    expect(doc.title).toBe("Velk");
    expect(doc.icon).toBe("/favicon.png");
    expect(doc.viewport).toBe("width=device-width, initial-scale=1.0");
    expect(doc.scripts).toEqual([["module", expect.stringMatching(/^\/assets\/index-[\w-]+\.js$/)]]);
    expect(doc.sheets).toEqual([expect.stringMatching(/^\/assets\/index-[\w-]+\.css$/)]);
    expect(doc.bodyChildren).toEqual(["root"]);
  });

  it("loads only root-absolute files of its own origin", () => {
    expect(requested.length).toBeGreaterThan(3);
    for (const url of requested) expect(url.startsWith(`${server.origin}/`), url).toBe(true);
  });

  it("serves the favicon and the brand mark as the same image", async () => {
    const src = await page.getAttribute('img[alt="Velk"]', "src");
    expect(src).toMatch(/^\/assets\/VelkIcon-[\w-]+\.png$/);
    const mark = readFileSync(path.join(DIST, src!));
    expect(mark.equals(readFileSync(path.join(DIST, "favicon.png")))).toBe(true);
    expect(await page.$eval('img[alt="Velk"]', (i: HTMLImageElement) => i.complete && i.naturalWidth)).toBe(400);
  });

  it("logs no error and calls only commands the desktop program and its window shell know", async () => {
    expect(problems).toEqual([]);
    const calls = await page.evaluate(() => (window as unknown as { __velkCalls: RecordedCall[] }).__velkCalls);
    // Besides the commands, only the window shell's hold on the close request.
    const known: string[] = [...COMMAND_NAMES, "plugin:event|listen"];
    for (const call of calls) expect(known).toContain(call.cmd);
  });
});

// The font's subsets, as code point ranges.
const SUBSETS: Record<string, string> = {
  latin: "U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+0304,U+0308,U+0329,U+2000-206F,U+20AC,U+2122,U+2191,U+2193,U+2212,U+2215,U+FEFF,U+FFFD",
  "latin-ext": "U+0100-02BA,U+02BD-02C5,U+02C7-02CC,U+02CE-02D7,U+02DD-02FF,U+0304,U+0308,U+0329,U+1D00-1DBF,U+1E00-1E9F,U+1EF2-1EFF,U+2020,U+20A0-20AB,U+20AD-20C0,U+2113,U+2C60-2C7F,U+A720-A7FF",
  cyrillic: "U+0301,U+0400-045F,U+0490-0491,U+04B0-04B1,U+2116",
};

function ranges(text: string): [number, number][] {
  return text.split(",").map((part) => {
    const [from, to = from] = part.trim().replace(/^U\+/i, "").split("-");
    return [parseInt(from!, 16), parseInt(to!, 16)];
  });
}

describe("font", () => {
  it("declares Geist Variable in three variable woff2 subsets with swap", async () => {
    const faces = await page.evaluate(() =>
      [...document.fonts].map((f) => ({
        family: f.family.replace(/["']/g, ""),
        weight: f.weight,
        style: f.style,
        display: f.display,
        unicodeRange: f.unicodeRange,
        status: f.status,
      })),
    );
    expect(faces).toHaveLength(3);
    for (const face of faces) {
      expect(face).toMatchObject({ family: "Geist Variable", weight: "100 900", style: "normal", display: "swap" });
    }
    const declared = faces.map((f) => ranges(f.unicodeRange)).sort((a, b) => a[0]![0] - b[0]![0]);
    const expected = Object.values(SUBSETS).map(ranges).sort((a, b) => a[0]![0] - b[0]![0]);
    expect(declared).toEqual(expected);
    // The splash shows only Latin text: that subset is loaded, the others not needed.
    const latin = faces.find((f) => ranges(f.unicodeRange)[0]![0] === 0);
    expect(latin?.status).toBe("loaded");
  });

  it("sets every text of the splash in Geist Variable with sans-serif as fallback", async () => {
    const families = await page.$$eval("main *", (els) => [...new Set(els.map((e) => getComputedStyle(e).fontFamily))]);
    expect(families).toEqual(['"Geist Variable", sans-serif']);
    expect(await page.evaluate(() => document.fonts.check('700 36px "Geist Variable"', "Velk"))).toBe(true);
    expect(await page.evaluate(() => getComputedStyle(document.documentElement).lineHeight)).toMatch(/^24px$/);
  });
});

// Theme variables and palette colours, by their OKLCH values.
const THEME: Record<string, string> = {
  "--background": "oklch(100% 0 0)",
  "--foreground": "oklch(14.5% 0 0)",
  "--card": "oklch(100% 0 0)",
  "--popover": "oklch(100% 0 0)",
  "--card-foreground": "oklch(14.5% 0 0)",
  "--popover-foreground": "oklch(14.5% 0 0)",
  "--primary": "oklch(20.5% 0 0)",
  "--primary-foreground": "oklch(98.5% 0 0)",
  "--secondary": "oklch(97% 0 0)",
  "--muted": "oklch(97% 0 0)",
  "--accent": "oklch(97% 0 0)",
  "--secondary-foreground": "oklch(20.5% 0 0)",
  "--accent-foreground": "oklch(20.5% 0 0)",
  "--muted-foreground": "oklch(55.6% 0 0)",
  "--destructive": "oklch(57.7% .245 27.325)",
  "--border": "oklch(92.2% 0 0)",
  "--input": "oklch(92.2% 0 0)",
  "--ring": "oklch(70.8% 0 0)",
};

const PALETTE: Record<string, string> = {
  "red-400": "70.4% .191 22.216", "red-500": "63.7% .237 25.331",
  "amber-300": "87.9% .169 91.605", "amber-400": "82.8% .189 84.429", "amber-500": "76.9% .188 70.08",
  "amber-600": "66.6% .179 58.318", "amber-700": "55.5% .163 48.998",
  "emerald-100": "95% .052 163.051", "emerald-400": "76.5% .177 163.223", "emerald-500": "69.6% .17 162.48",
  "emerald-600": "59.6% .145 163.225", "emerald-700": "50.8% .118 165.612",
  "cyan-100": "95.6% .045 203.388", "cyan-600": "60.9% .126 221.723",
  "blue-100": "93.2% .032 255.585", "blue-500": "62.3% .214 259.815", "blue-600": "54.6% .245 262.881",
  "indigo-300": "78.5% .115 274.713", "indigo-400": "67.3% .182 276.935", "indigo-500": "58.5% .233 277.117",
  "indigo-600": "51.1% .262 276.966", "indigo-950": "25.7% .09 281.288",
  "violet-500": "60.6% .25 292.717", "violet-600": "54.1% .281 293.009",
  "slate-100": "96.8% .007 247.896", "slate-400": "70.4% .04 256.788", "slate-500": "55.4% .046 257.417",
  "slate-600": "44.6% .043 257.281", "slate-900": "20.8% .042 265.755", "slate-950": "12.9% .042 264.695",
  black: "0% 0 0", white: "100% 0 0",
};

/** Resolves CSS colours in the page to OKLCH [lightness 0..1, chroma, hue]. */
async function toOklch(colours: string[]): Promise<[number, number, number][]> {
  return page.evaluate((list) => {
    const probe = document.createElement("div");
    document.body.append(probe);
    const out = list.map((c) => {
      probe.style.color = "";
      probe.style.color = `color-mix(in oklch, ${c} 100%, ${c} 0%)`;
      const nums = getComputedStyle(probe).color.match(/-?[\d.]+(e-?\d+)?/g)!.map(Number);
      return [nums[0]!, nums[1]!, nums[2]!] as [number, number, number];
    });
    probe.remove();
    return out;
  }, colours);
}

function expectSameColour(actual: [number, number, number], expected: [number, number, number], name: string) {
  expect(Math.abs(actual[0] - expected[0]), `${name} lightness`).toBeLessThan(0.002);
  expect(Math.abs(actual[1] - expected[1]), `${name} chroma`).toBeLessThan(0.002);
  if (expected[1] > 0.02) expect(Math.abs(actual[2] - expected[2]), `${name} hue`).toBeLessThan(0.5);
}

describe("theme", () => {
  it("defines the theme variables with their values", async () => {
    const names = Object.keys(THEME);
    const actual = await toOklch(names.map((n) => `var(${n})`));
    const expected = await toOklch(Object.values(THEME));
    names.forEach((n, i) => expectSameColour(actual[i]!, expected[i]!, n));
  });

  it("defines the palette colours that the screens name", async () => {
    const names = Object.keys(PALETTE);
    const actual = await toOklch(names.map((n) => `var(--color-${n})`));
    const expected = await toOklch(Object.values(PALETTE).map((v) => `oklch(${v})`));
    names.forEach((n, i) => expectSameColour(actual[i]!, expected[i]!, n));
  });

  it("has a 10 px radius, with 0.8 and 1.4 times it for smaller and larger corners", async () => {
    const px = await page.evaluate(() => {
      const probe = document.createElement("div");
      document.body.append(probe);
      const sizes = ["", "-md", "-lg", "-xl"].map((s) => {
        probe.style.width = `var(--radius${s})`;
        return getComputedStyle(probe).width;
      });
      probe.remove();
      return sizes;
    });
    expect(px).toEqual(["10px", "8px", "10px", "14px"]);
  });
});

describe("splash screen", () => {
  const style = (selector: string, props: string[]) =>
    page.$eval(selector, (el, names) => {
      const cs = getComputedStyle(el);
      return Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n)]));
    }, props);

  it("fills the window with the authentication background", async () => {
    const s = await style('[data-view="loading"] > div', ["width", "height", "overflow", "background-image"]);
    expect(s.width).toBe("800px");
    expect(s.height).toBe("600px");
    expect(s.overflow).toBe("hidden");
    // Towards the bottom right, in OKLab (the default, which the browser may leave unwritten).
    expect(s["background-image"]).toMatch(/^linear-gradient\(to right bottom( in oklab)?, /);
    const stops = s["background-image"]!.match(/(oklch|lab|rgb)\([^)]*\)/g)!;
    const got = await toOklch(stops);
    const want = await toOklch(["var(--color-slate-950)", "var(--color-indigo-950)", "var(--color-slate-900)"]);
    want.forEach((w, i) => expectSameColour(got[i]!, w, `gradient stop ${i}`));
  });

  it("places the three orbs with their sizes, colours, blurs and drift", async () => {
    const orbs = await page.$$eval("[data-orb]", (els) =>
      els.map((el) => {
        const cs = getComputedStyle(el);
        const h = el as HTMLElement;
        return {
          top: h.offsetTop, left: h.offsetLeft, bottom: 600 - h.offsetTop - h.offsetHeight,
          right: 800 - h.offsetLeft - h.offsetWidth, size: [h.offsetWidth, h.offsetHeight],
          radius: cs.borderRadius, filter: cs.filter, colour: cs.backgroundColor, animation: cs.animationName,
          duration: cs.animationDuration,
        };
      }),
    );
    expect(orbs.map((o) => o.size)).toEqual([[224, 224], [160, 160], [128, 128]]);
    expect(Math.abs(orbs[0]!.top - 150)).toBeLessThanOrEqual(1);
    expect(Math.abs(orbs[0]!.left - 800 / 3)).toBeLessThanOrEqual(1);
    expect(Math.abs(orbs[1]!.bottom - 200)).toBeLessThanOrEqual(1);
    expect(Math.abs(orbs[1]!.right - 200)).toBeLessThanOrEqual(1);
    expect(Math.abs(orbs[2]!.top - 400)).toBeLessThanOrEqual(1);
    expect(Math.abs(orbs[2]!.left - 200)).toBeLessThanOrEqual(1);
    expect(orbs.map((o) => o.filter)).toEqual(["blur(64px)", "blur(40px)", "blur(40px)"]);
    expect(orbs.map((o) => [o.animation, o.duration])).toEqual([
      ["auth-orb-drift-1", "9s"], ["auth-orb-drift-2", "7s"], ["auth-orb-drift-3", "5s"],
    ]);
    // indigo-600 at 25 %, violet-600 at 20 %, blue-500 at 15 %.
    const alphas = orbs.map((o) => Number(o.colour.match(/\/\s*([\d.]+)\)$/)?.[1] ?? 1));
    expect(alphas).toEqual([0.25, 0.2, 0.15]);
  });

  it("draws the floating logo in its glass circle with the pulsing glow", async () => {
    const logo = await page.$eval('[data-part="logo"]', (el) => {
      const cs = getComputedStyle(el);
      const group = el.parentElement!;
      const glow = el.firstElementChild!;
      const icon = el.querySelector("img")!;
      return {
        size: [(el as HTMLElement).offsetWidth, (el as HTMLElement).offsetHeight],
        border: [cs.borderTopWidth, cs.borderTopColor], fill: cs.backgroundColor, blur: cs.backdropFilter,
        group: [getComputedStyle(group).animationName, getComputedStyle(group).animationDuration, getComputedStyle(group).rowGap],
        glow: [getComputedStyle(glow).animationName, getComputedStyle(glow).animationDuration, getComputedStyle(glow).filter],
        icon: [icon.offsetWidth, icon.offsetHeight, getComputedStyle(icon).filter],
      };
    });
    expect(logo.size).toEqual([112, 112]);
    expect(logo.border[0]).toBe("1px");
    expect(logo.border[1]).toMatch(/0\.1\)$/);
    expect(logo.fill).toMatch(/0\.05\)$/);
    expect(logo.blur).toBe("blur(8px)");
    expect(logo.group).toEqual(["auth-float", "4s", "20px"]);
    expect(logo.glow).toEqual(["auth-glow-pulse", "3s", "blur(24px)"]);
    expect(logo.icon).toEqual([80, 80, "drop-shadow(rgba(0, 0, 0, 0.15) 0px 25px 25px)"]);
  });

  it("shows the name, and the tagline in capitals though stored in mixed case", async () => {
    const name = await style("h1", ["font-size", "font-weight", "letter-spacing", "color"]);
    expect(name).toEqual({ "font-size": "36px", "font-weight": "700", "letter-spacing": "-0.9px", color: "rgb(255, 255, 255)" });
    const tagline = await style('[data-part="tagline"]', ["font-size", "font-weight", "letter-spacing", "text-transform", "margin-top"]);
    expect(tagline).toEqual({ "font-size": "12px", "font-weight": "500", "letter-spacing": "1.2px", "text-transform": "uppercase", "margin-top": "8px" });
    expect(await page.textContent('[data-part="tagline"]')).toBe("Secure · Private · Free");
    expect(await page.innerText('[data-part="tagline"]')).toBe("SECURE · PRIVATE · FREE");
    const colours = await page.$eval('[data-part="tagline"]', (el) => getComputedStyle(el).color);
    const [got] = await toOklch([colours]);
    const [want] = await toOklch(["var(--color-indigo-300)"]);
    expectSameColour(got!, want!, "tagline");
  });

  it("puts the dots 64 px and the status line 40 px above the lower edge", async () => {
    const boxes = await page.evaluate(() => {
      const box = (sel: string) => {
        const r = document.querySelector(sel)!.getBoundingClientRect();
        return { bottom: r.bottom, centre: r.left + r.width / 2 };
      };
      return { dots: box('[data-part="dots"]'), status: box('[data-part="status"]') };
    });
    expect(boxes.dots).toEqual({ bottom: 600 - 64, centre: 400 });
    expect(boxes.status.bottom).toBe(600 - 40);
    expect(Math.abs(boxes.status.centre - 400)).toBeLessThanOrEqual(1);
    const status = await style('[data-part="status"]', ["font-size"]);
    expect(status["font-size"]).toBe("11px");
    expect(await page.textContent('[data-part="status"]')).toBe("Preparing secure connection…");
    const dots = await page.$$eval('[data-part="dots"] > span', (els) =>
      els.map((e) => [(e as HTMLElement).offsetWidth, (e as HTMLElement).offsetHeight, (e as HTMLElement).offsetLeft]));
    expect(dots.map(([w, h]) => [w, h])).toEqual([[6, 6], [6, 6], [6, 6]]);
    expect(dots[1]![2]! - dots[0]![2]!).toBe(14);
  });

  it("pulses the three dots to full brightness one after another, never together", async () => {
    // Freeze the dots' animations at chosen moments of one shared clock and
    // read each dot's opacity.
    const sample = (at: number) =>
      page.evaluate((t) => {
        const dots = [...document.querySelectorAll('[data-part="dots"] > span')];
        return dots.map((dot) => {
          const [animation] = dot.getAnimations();
          animation!.pause();
          animation!.currentTime = t;
          return Number(getComputedStyle(dot).opacity);
        });
      }, at);
    const peaks = [560, 560 + 220, 560 + 440]; // 40 % of 1.4 s, started 0, 0.22 and 0.44 s late
    for (const [index, at] of peaks.entries()) {
      const opacities = await sample(at);
      opacities.forEach((o, i) => (i === index ? expect(o).toBeCloseTo(1, 2) : expect(o).toBeLessThan(0.9)));
    }
    // Before its delay has passed a late dot is already dim, not fully lit.
    expect(await sample(100)).toEqual([expect.any(Number), 0.25, 0.25]);
    await page.evaluate(() => document.querySelectorAll('[data-part="dots"] > span').forEach((d) => d.getAnimations()[0]!.play()));
  });

  it("leaves a screenshot of the splash", async () => {
    const file = path.join(ARTIFACTS_DIR, "splash.png");
    await page.screenshot({ path: file });
    expect(readFileSync(file).subarray(1, 4).toString()).toBe("PNG");
  });
});
