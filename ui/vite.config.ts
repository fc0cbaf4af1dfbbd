// Build of the page that the desktop window shows. The output in dist/ is
// served by the window from its embedded asset table under the app's own
// scheme, so every reference stays root-absolute ("/assets/...") and every
// asset stays a file of its own (nothing inlined as a data address).
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The payment page's address is a build setting: an https address or
// nothing. A wrong value stops the build rather than shipping a page whose
// "Upgrade" opens something else.
function paymentUrl(): string {
  const value = (process.env.VELK_PAYMENT_URL ?? "").trim();
  if (value === "") return "";
  let protocol = "";
  try {
    protocol = new URL(value).protocol;
  } catch {
    // reported below
  }
  if (protocol !== "https:") throw new Error(`VELK_PAYMENT_URL must be an https address, not "${value}"`);
  return value;
}

export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss()],
  define: { __VELK_PAYMENT_URL__: JSON.stringify(paymentUrl()) },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  test: {
    projects: [
      {
        extends: true,
        test: { name: "unit", include: ["src/**/*.test.{ts,tsx}"], environment: "node" },
      },
      {
        extends: true,
        test: {
          name: "browser",
          include: ["browser-tests/**/*.test.ts"],
          globalSetup: ["browser-tests/support/global-setup.ts"],
          environment: "node",
          testTimeout: 60_000,
          hookTimeout: 120_000,
        },
      },
    ],
  },
});
