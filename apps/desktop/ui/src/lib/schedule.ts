// The queue scheduler, the end-of-queue shutdown rule and the completion chime. They run
// in the main window's page only.
import type { SchedulerRecord } from "./options";

export interface ScheduleState {
  lastScheduleMinute: string;
  startedBySchedule: boolean;
}

export const scheduleState: ScheduleState = { lastScheduleMinute: "", startedBySchedule: false };

const two = (n: number) => String(n).padStart(2, "0");

// One check: "start", "stop" or nothing for this moment. The minute's key is stored
// before the caller sends the command, so a slow command cannot make the next check act
// on the same minute again.
export function scheduleCheck(
  state: ScheduleState,
  scheduler: SchedulerRecord | null | undefined,
  now: Date,
): "start" | "stop" | null {
  if (!scheduler || !scheduler.enabled) return null;
  const day = (now.getDay() + 6) % 7;
  if (!scheduler.days?.[day]) return null;
  const minute = `${two(now.getHours())}:${two(now.getMinutes())}`;
  const key = `${now.toDateString()} ${minute}`;
  if (key === state.lastScheduleMinute) return null;
  if (minute === scheduler.start) {
    state.lastScheduleMinute = key;
    state.startedBySchedule = true;
    return "start";
  }
  if (scheduler.stop && minute === scheduler.stop) {
    state.lastScheduleMinute = key;
    state.startedBySchedule = false;
    return "stop";
  }
  return null;
}

// The end of the queue: true when the computer is to be shut down. A queue the user
// started never shuts it down.
export function endOfQueue(state: ScheduleState, scheduler: SchedulerRecord | null | undefined): boolean {
  const shutdown = state.startedBySchedule && !!scheduler?.shutdownWhenDone;
  state.startedBySchedule = false;
  return shutdown;
}

export const SCHEDULE_PERIOD_MS = 15_000;

export interface SchedulerDeps {
  scheduler: () => SchedulerRecord | null | undefined;
  startQueue: () => Promise<unknown>;
  stopQueue: () => Promise<unknown>;
  now?: () => Date;
  state?: ScheduleState;
}

// Runs the check at once and then every 15 s; returns the function that stops it.
export function startScheduler(deps: SchedulerDeps): () => void {
  const state = deps.state ?? scheduleState;
  const now = deps.now ?? (() => new Date());
  const check = () => {
    const action = scheduleCheck(state, deps.scheduler(), now());
    if (action === "start") deps.startQueue().catch(() => {});
    else if (action === "stop") deps.stopQueue().catch(() => {});
  };
  check();
  const timer = setInterval(check, SCHEDULE_PERIOD_MS);
  return () => clearInterval(timer);
}

type AudioContextLike = Pick<AudioContext, "currentTime" | "destination" | "createOscillator" | "createGain" | "state" | "resume">;

let chimeContext: AudioContextLike | null = null;

// Two sine tones, 880 Hz and 1318.5 Hz 0.12 s later, each with a short rise and an
// exponential fall. Any failure of the audio system (no device) is silence.
export function playChime(make: () => AudioContextLike = () => new AudioContext()): void {
  try {
    chimeContext ??= make();
    const ctx = chimeContext;
    if (ctx.state === "suspended") ctx.resume().catch(() => {});
    const t0 = ctx.currentTime;
    for (const [frequency, offset] of [
      [880, 0],
      [1318.5, 0.12],
    ]) {
      const start = t0 + offset;
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = "sine";
      osc.frequency.setValueAtTime(frequency, start);
      gain.gain.setValueAtTime(0, start);
      gain.gain.linearRampToValueAtTime(0.18, start + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.001, start + 0.45);
      osc.connect(gain);
      gain.connect(ctx.destination);
      osc.start(start);
      osc.stop(start + 0.5);
    }
  } catch {
    // No audio: no chime.
  }
}

export function chimeContextForTests(): AudioContextLike | null {
  return chimeContext;
}
export function resetChimeForTests(): void {
  chimeContext = null;
}
