// One browser for a test file, and a fresh page (own local storage) per
// test with the fake native side installed. Console output, page errors and
// failed requests are collected so a test can insist on none.

import { mkdirSync } from "node:fs";
import path from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { ARTIFACTS_DIR, DIST_DIR } from "./build";
import { fakeNativeScript, type FakeAnswers, type RecordedCall } from "./fake-native";
import { serveFolder, type StaticServer } from "./static-server";

export const WINDOW = { width: 800, height: 600 };
export const SCREENS_DIR = path.join(ARTIFACTS_DIR, "screens");

export interface OpenedPage {
  page: Page;
  /** Console lines of every level, page errors and failed requests. */
  console: string[];
  problems: string[];
  calls(): Promise<RecordedCall[]>;
  /** Command names called so far, in order, without the window shell's own. */
  commands(): Promise<string[]>;
  screenshot(name: string): Promise<void>;
}

export class BrowserSession {
  private server?: StaticServer;
  private browser?: Browser;

  /** Serves the page built for this run (global-setup.ts). */
  async start(): Promise<void> {
    mkdirSync(SCREENS_DIR, { recursive: true });
    this.server = await serveFolder(DIST_DIR);
    this.browser = await chromium.launch({
      executablePath: process.env.VELK_CHROMIUM ?? "/usr/bin/chromium",
      args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
    });
  }

  async stop(): Promise<void> {
    await this.browser?.close();
    await this.server?.close();
  }

  async open(answers: FakeAnswers, viewport = WINDOW): Promise<OpenedPage> {
    const context = await this.browser!.newContext({ viewport });
    const page = await context.newPage();
    const consoleLines: string[] = [];
    const problems: string[] = [];
    page.on("console", (m) => {
      consoleLines.push(m.text());
      if (m.type() === "error" || m.type() === "warning") problems.push(`console ${m.type()}: ${m.text()}`);
    });
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    page.on("requestfailed", (r) => problems.push(`request failed: ${r.url()}`));
    await page.addInitScript(fakeNativeScript({ "plugin:event|listen": { value: 1 }, ...answers }));
    await page.goto(`${this.server!.origin}/`, { waitUntil: "networkidle" });
    await page.evaluate(() => document.fonts.ready);
    const calls = () => page.evaluate(() => (window as unknown as { __velkCalls: RecordedCall[] }).__velkCalls);
    return {
      page,
      console: consoleLines,
      problems,
      calls,
      commands: async () => (await calls()).map((c) => c.cmd).filter((c) => !c.startsWith("plugin:")),
      screenshot: async (name) => {
        // Let the dialog's opening animation and the busy labels settle.
        await page.waitForTimeout(250);
        await page.screenshot({ path: path.join(SCREENS_DIR, `${name}.png`) });
      },
    };
  }
}

/** Sets a command's answer while the page runs. */
export const answer = (page: Page, cmd: string, a: FakeAnswers[string]) =>
  page.evaluate(([c, v]) => (window as unknown as { __velkAnswer: (c: unknown, v: unknown) => void }).__velkAnswer(c, v), [cmd, a] as const);

export const view = (page: Page) => page.getAttribute("main", "data-view");

export async function waitForView(page: Page, name: string): Promise<void> {
  await page.waitForSelector(`main[data-view="${name}"]`, { timeout: 5000 });
}

/** Sends the window's close request the way the window shell does. */
export const requestClose = (page: Page) =>
  page.evaluate(() => window.dispatchEvent(new CustomEvent("velk:close-requested")));

/**
 * Nothing of the view spills out of the window or out of its own box: the
 * document does not scroll, the form column fits without scrolling, and no
 * label, button or text line is cut.
 */
export async function layoutProblems(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    const doc = document.scrollingElement!;
    if (doc.scrollWidth > window.innerWidth || doc.scrollHeight > window.innerHeight) {
      out.push(`document scrolls: ${doc.scrollWidth}x${doc.scrollHeight}`);
    }
    for (const el of document.querySelectorAll<HTMLElement>("main *, [role=alertdialog] *")) {
      const cs = getComputedStyle(el);
      const scrolls = cs.overflowY === "auto" || cs.overflowY === "scroll";
      if (scrolls && el.scrollHeight > el.clientHeight + 1 && el.dataset.part !== "error") {
        out.push(`${el.tagName}.${el.className.slice(0, 40)} needs scrolling`);
      }
      if (el.matches("button, label, p, h1, h2, span, li, strong") && el.scrollWidth > el.clientWidth + 1 && cs.display !== "inline") {
        out.push(`${el.tagName} "${el.textContent?.slice(0, 40)}" is cut`);
      }
      // Content of a column that scrolls can be scrolled into view.
      let scroller = el.parentElement;
      while (scroller && !(getComputedStyle(scroller).overflowY === "auto" && scroller.scrollHeight > scroller.clientHeight)) {
        scroller = scroller.parentElement;
      }
      const r = el.getBoundingClientRect();
      if (!scroller && r.width > 0 && (r.right > window.innerWidth + 1 || r.bottom > window.innerHeight + 1) && !el.dataset.orb) {
        out.push(`${el.tagName} "${el.textContent?.slice(0, 40)}" leaves the window`);
      }
    }
    return out;
  });
}

/** The boxes of the view's fields and buttons, to compare before and during a command. */
export const controlBoxes = (page: Page) =>
  page.$$eval("main input, main button", (els) =>
    els.map((e) => {
      const r = e.getBoundingClientRect();
      return [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)];
    }));
