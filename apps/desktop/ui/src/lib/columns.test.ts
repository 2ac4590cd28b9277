import { describe, expect, it } from "vitest";
import { fitColumns } from "./columns";
import { COLUMNS, type Column } from "./downloads";

const needs = (over: Partial<Record<Column, number>> = {}): Record<Column, number> => ({
  filename: 80, size: 80, status: 150, eta: 100, speed: 100, added: 130, ...over,
});
const sum = (w: Record<Column, number>) => COLUMNS.reduce((s, c) => s + w[c], 0);

describe("fitColumns", () => {
  it("fits every other column to its need and gives the file name the rest of the row", () => {
    const { widths, hidden } = fitColumns(1000, needs(), "added");
    expect(hidden.size).toBe(0);
    expect({ ...widths, filename: 0 }).toEqual({ ...needs(), filename: 0 });
    expect(widths.filename).toBe(1000 - 560);
    expect(sum(widths)).toBe(1000);
  });

  it("lets the speed, then the time left, then the date give way until the name keeps a third", () => {
    const cases: [number, Column[]][] = [
      [800, ["speed"]],
      [650, ["speed", "eta"]],
      [500, ["speed", "eta", "added"]],
    ];
    for (const [total, gone] of cases) {
      const { widths, hidden } = fitColumns(total, needs(), "filename");
      expect([...hidden], String(total)).toEqual(gone);
      for (const c of gone) expect(widths[c]).toBe(0);
      expect(widths.filename / total, String(total)).toBeGreaterThanOrEqual(1 / 3);
      expect(sum(widths)).toBe(total);
    }
  });

  it("keeps the sorted column and lets the next one give way instead", () => {
    expect([...fitColumns(800, needs(), "speed").hidden]).toEqual(["eta"]);
    expect([...fitColumns(500, needs(), "added").hidden]).toEqual(["speed", "eta"]);
  });

  it("cuts the status first, then every column in proportion, when nothing more can give way", () => {
    // 560 - 187 for the name leaves 373 of the 360 + 150 wanted by size, status and date.
    const { widths } = fitColumns(560, needs({ status: 200 }), "added");
    expect(widths.size).toBe(80);
    expect(widths.added).toBe(130);
    expect(widths.status).toBe(560 - 187 - 210);
    const tight = fitColumns(300, needs(), "added");
    expect(tight.widths.filename).toBeGreaterThanOrEqual(100);
    expect(tight.widths.size).toBeLessThan(80);
    expect(sum(tight.widths)).toBe(300);
  });
});
