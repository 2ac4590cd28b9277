import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SchedulerRecord } from "./options";
import {
  chimeContextForTests,
  endOfQueue,
  playChime,
  resetChimeForTests,
  scheduleCheck,
  startScheduler,
  type ScheduleState,
} from "./schedule";

const WEEKDAYS = [true, true, true, true, true, false, false];
const ALL = [true, true, true, true, true, true, true];
const sched = (over: Partial<SchedulerRecord> = {}): SchedulerRecord => ({
  enabled: true,
  start: "02:00",
  stop: "",
  days: ALL,
  shutdownWhenDone: false,
  ...over,
});
// 20 December 2026 is a Sunday; local time.
const at = (h: number, m: number, s = 0, day = 20) => new Date(2026, 11, day, h, m, s);
const fresh = (): ScheduleState => ({ lastScheduleMinute: "", startedBySchedule: false });

describe("scheduler check", () => {
  it.each([
    ["off", sched({ enabled: false }), at(2, 0), null],
    ["no record", null, at(2, 0), null],
    ["Sunday not ticked", sched({ days: WEEKDAYS }), at(2, 0, 5), null],
    ["Sunday ticked", sched({ days: [...WEEKDAYS.slice(0, 6), true] }), at(2, 0, 5), "start"],
    ["Monday is index 0", sched({ days: [true, false, false, false, false, false, false] }), at(2, 0, 0, 21), "start"],
    ["a minute late", sched(), at(2, 1), null],
    ["stop time", sched({ stop: "03:30" }), at(3, 30, 14), "stop"],
    ["empty stop never stops", sched({ stop: "" }), at(0, 0), null],
    ["start and stop equal", sched({ start: "08:00", stop: "08:00" }), at(8, 0), "start"],
    ["one-digit hour never matches", sched({ start: "2:00" }), at(2, 0), null],
  ] as const)("%s: %s", (_, s, now, action) => {
    expect(scheduleCheck(fresh(), s, now)).toBe(action);
  });

  it("acts once per minute and flags a scheduled start", () => {
    const state = fresh();
    const s = sched({ stop: "02:01" });
    expect(scheduleCheck(state, s, at(2, 0, 1))).toBe("start");
    expect(state).toEqual({ lastScheduleMinute: `${at(2, 0).toDateString()} 02:00`, startedBySchedule: true });
    expect(scheduleCheck(state, s, at(2, 0, 16))).toBe(null);
    expect(scheduleCheck(state, s, at(2, 0, 59))).toBe(null);
    expect(scheduleCheck(state, s, at(2, 1, 10))).toBe("stop");
    expect(state.startedBySchedule).toBe(false);
    // The next day the same minute is new.
    expect(scheduleCheck(state, s, at(2, 0, 0, 21))).toBe("start");
  });
});

describe("the running scheduler on a fake clock", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("starts the queue once within the minute, the key stored before the command answers", async () => {
    vi.setSystemTime(at(1, 59, 50));
    const state = fresh();
    const calls: string[] = [];
    let answer: () => void = () => {};
    const stop = startScheduler({
      scheduler: () => sched({ days: [...WEEKDAYS.slice(0, 6), true], stop: "02:02" }),
      startQueue: () => {
        calls.push("start");
        return new Promise<void>((ok) => (answer = ok));
      },
      stopQueue: () => {
        calls.push("stop");
        return Promise.reject("stop refused");
      },
      state,
    });
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(15_000); // 02:00:05
    expect(calls).toEqual(["start"]);
    await vi.advanceTimersByTimeAsync(45_000); // the start never answered: still once
    expect(calls).toEqual(["start"]);
    answer();
    await vi.advanceTimersByTimeAsync(120_000); // past 02:02: the stop, whose failure is ignored
    expect(calls).toEqual(["start", "stop"]);
    stop();
    vi.setSystemTime(at(2, 0, 0, 27));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls).toEqual(["start", "stop"]);
  });

  it("checks at once when it starts", () => {
    vi.setSystemTime(at(2, 0, 0));
    const calls: string[] = [];
    const stop = startScheduler({
      scheduler: () => sched(),
      startQueue: async () => calls.push("start"),
      stopQueue: async () => calls.push("stop"),
      state: fresh(),
    });
    expect(calls).toEqual(["start"]);
    stop();
  });
});

describe("end of the queue", () => {
  it.each([
    ["scheduled start, shutdown on", true, true, true],
    ["scheduled start, shutdown off", true, false, false],
    ["manual start, shutdown on", false, true, false],
  ])("%s", (_, started, shutdownWhenDone, shutdown) => {
    const state = { lastScheduleMinute: "", startedBySchedule: started };
    expect(endOfQueue(state, sched({ shutdownWhenDone }))).toBe(shutdown);
    expect(state.startedBySchedule).toBe(false);
    expect(endOfQueue(state, sched({ shutdownWhenDone }))).toBe(false);
  });

  it("a user's stop and restart of a scheduled queue keeps the shutdown", () => {
    const state = fresh();
    const s = sched({ shutdownWhenDone: true });
    scheduleCheck(state, s, at(2, 0));
    // The user stops and starts the queue: nothing of this reaches the scheduler state.
    expect(scheduleCheck(state, s, at(2, 5))).toBe(null);
    expect(endOfQueue(state, s)).toBe(true);
  });
});

describe("chime", () => {
  afterEach(() => resetChimeForTests());

  function fakeAudio() {
    const log: string[] = [];
    const param = (name: string) => ({
      setValueAtTime: (v: number, t: number) => log.push(`${name} set ${v} @${t.toFixed(2)}`),
      linearRampToValueAtTime: (v: number, t: number) => log.push(`${name} linear ${v} @${t.toFixed(2)}`),
      exponentialRampToValueAtTime: (v: number, t: number) => log.push(`${name} exp ${v} @${t.toFixed(2)}`),
    });
    let made = 0;
    const ctx = {
      currentTime: 10,
      state: "running",
      destination: { name: "out" },
      resume: async () => {},
      createOscillator: () => {
        const n = ++made;
        return {
          type: "",
          frequency: param(`osc${n}.frequency`),
          connect: () => log.push(`osc${n} -> gain`),
          start: (t: number) => log.push(`osc${n} start @${t.toFixed(2)}`),
          stop: (t: number) => log.push(`osc${n} stop @${t.toFixed(2)}`),
        };
      },
      createGain: () => ({ gain: param(`gain${made}`), connect: () => log.push(`gain${made} -> out`) }),
    };
    return { ctx, log };
  }

  it("plays 880 Hz, then 1318.5 Hz 0.12 s later, each with its envelope", () => {
    const { ctx, log } = fakeAudio();
    playChime(() => ctx as unknown as AudioContext);
    expect(log).toEqual([
      "osc1.frequency set 880 @10.00",
      "gain1 set 0 @10.00",
      "gain1 linear 0.18 @10.02",
      "gain1 exp 0.001 @10.45",
      "osc1 -> gain",
      "gain1 -> out",
      "osc1 start @10.00",
      "osc1 stop @10.50",
      "osc2.frequency set 1318.5 @10.12",
      "gain2 set 0 @10.12",
      "gain2 linear 0.18 @10.14",
      "gain2 exp 0.001 @10.57",
      "osc2 -> gain",
      "gain2 -> out",
      "osc2 start @10.12",
      "osc2 stop @10.62",
    ]);
  });

  it("keeps one context, and an audio system that fails is silence", () => {
    const { ctx } = fakeAudio();
    let made = 0;
    playChime(() => (made++, ctx as unknown as AudioContext));
    playChime(() => (made++, ctx as unknown as AudioContext));
    expect(made).toBe(1);
    expect(chimeContextForTests()).toBe(ctx);
    resetChimeForTests();
    expect(() =>
      playChime(() => {
        throw new Error("no audio device");
      }),
    ).not.toThrow();
  });
});
