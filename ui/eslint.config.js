// Static checks of the page, its tests and its build files: `npm run lint`.
// The hooks rules matter most here: the dashboard polls, and a stale
// closure or a missing effect dependency there shows old state or acts on it.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/", "test-results/"] },
  js.configs.recommended,
  tseslint.configs.recommendedTypeChecked,
  {
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
  },
  reactHooks.configs.flat["recommended-latest"],
  {
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      // The command bridge's contract is to reject with the native side's
      // plain error text, a string (see src/bridge/transport.ts), and the
      // page's own failures travel the same way.
      "@typescript-eslint/only-throw-error": "off",
      "@typescript-eslint/prefer-promise-reject-errors": "off",
    },
  },
  {
    // Fakes answer with `async () => value`: a promise is what they owe.
    files: ["**/*.test.ts", "**/*.test.tsx", "**/*.test-support.ts"],
    rules: { "@typescript-eslint/require-await": "off" },
  },
  { files: ["**/*.js"], extends: [tseslint.configs.disableTypeChecked] },
);
