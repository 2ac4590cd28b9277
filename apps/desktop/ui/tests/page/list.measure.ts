// Chromium side of bench/page_bench.py: the built page with the fake bridge, the list
// measured by bench/page_measure.js; the figures go to ONDRIX_BENCH_OUT.
import { readFileSync, writeFileSync } from "node:fs";
import { test } from "vitest";
import { launch, open, serve, SETTINGS } from "./harness";

test("list figures", async () => {
  const args = JSON.parse(process.env.ONDRIX_BENCH_ARGS ?? "{}") as { count: number };
  const measure = readFileSync(process.env.ONDRIX_BENCH_MEASURE ?? "", "utf8");
  const server = await serve();
  const browser = await launch();
  try {
    const session = await open(browser, server.url, { items: [], settings: { ...SETTINGS, language: "en" } });
    // A string is evaluated by the debugger protocol, outside the page's content policy.
    const figures = (await session.page.evaluate(`${measure}; measure(${JSON.stringify(args)})`)) as Record<string, number>;
    if (session.errors.length) throw new Error(session.errors.join("\n"));
    writeFileSync(process.env.ONDRIX_BENCH_OUT ?? "figures.json", JSON.stringify(figures));
  } finally {
    await browser.close();
    await server.close();
  }
});
