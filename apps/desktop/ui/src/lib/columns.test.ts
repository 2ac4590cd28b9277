import { describe, expect, it } from "vitest";
import { fitColumns, MIN_NAME, SHARES } from "./columns";
import { COLUMNS, type Column } from "./downloads";

const needs = (over: Partial<Record<Column, number>> = {}): Record<Column, number> => ({
  filename: 80, size: 40, status: 60, eta: 50, speed: 40, added: 60, ...over,
});
const sum = (w: Record<Column, number>) => COLUMNS.reduce((s, c) => s + w[c], 0);

describe("fitColumns", () => {
  it("keeps the shares when every column fits in its own", () => {
    const w = fitColumns(1000, needs());
    for (const c of COLUMNS) expect(w[c], c).toBe(Math.floor(SHARES[c] * 1000));
  });

  it("widens a column that needs more, at the file name's cost", () => {
    const w = fitColumns(1000, needs({ speed: 150 }));
    expect(w.speed).toBe(150);
    expect(w.size).toBe(110);
    expect(w.filename).toBe(290 - 40);
    expect(sum(w)).toBeLessThanOrEqual(1000);
  });

  it("takes the rest from the others' slack once the file name is at its floor", () => {
    const w = fitColumns(760, needs({ status: 180, eta: 110, speed: 130, added: 125, size: 80 }));
    expect(w.filename).toBe(MIN_NAME);
    for (const [c, n] of [["status", 180], ["eta", 110], ["speed", 130], ["added", 125], ["size", 80]] as const) {
      expect(w[c], c).toBeGreaterThanOrEqual(n);
    }
    expect(sum(w)).toBeLessThanOrEqual(760);
  });

  it("cuts the file name below its floor, never below its head, when nothing else can give", () => {
    const w = fitColumns(720, needs({ filename: 90, status: 180, eta: 110, speed: 130, added: 125, size: 80 }));
    expect(w.filename).toBe(720 - 625);
    const tight = fitColumns(600, needs({ filename: 90, status: 180, eta: 110, speed: 130, added: 125, size: 80 }));
    expect(tight.filename).toBe(90);
    expect({ ...tight, filename: 0 }).toEqual({ filename: 0, size: 80, status: 180, eta: 110, speed: 130, added: 125 });
  });
});
