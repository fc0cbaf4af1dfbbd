import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { App } from "./App";

describe("page shell", () => {
  it("starts on the splash screen with the splash texts", () => {
    const html = renderToStaticMarkup(<App />);
    expect(html).toContain('data-view="loading"');
    expect(html).toContain('alt="Velk"');
    expect(html).toMatch(/<h1[^>]*>Velk<\/h1>/);
    // Stored in mixed case with the middle dots; the capitals come from CSS.
    expect(html).toMatch(/<p data-part="tagline"[^>]*class="[^"]*\buppercase\b[^"]*">Secure · Private · Free<\/p>/);
    expect(html).toContain(">Preparing secure connection…</p>");
  });
});
