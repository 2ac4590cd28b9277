import { defineConfig } from "vitest/config";

// The page benchmark's Chromium side (bench/page_bench.py runs it); not part of the tests.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/page/**/*.measure.ts"],
    testTimeout: 300_000,
    hookTimeout: 60_000,
  },
});
