import { defineConfig } from "vitest/config";

// The built page in Chromium with a fake bridge; run after the Vite build.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/page/**/*.test.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
