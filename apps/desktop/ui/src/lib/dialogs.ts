// Rules of the small dialogs (the rename selection, the update bar) and the add dialogs' submit.
import type { Settings } from "./types";

// The part of a file name that typing replaces: before its last dot, or the whole name
// when no dot follows the first character.
export function renameSelection(name: string): [number, number] {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? [0, dot] : [0, name.length];
}

// The update download's bar: the fill in percent and the floor percentage, none while the
// total is unknown.
export function updateBar(progress: { done: number; total: number | null } | null): { fill: number; percent: number | null } {
  if (!progress || !progress.total || progress.total <= 0) return { fill: 5, percent: null };
  const ratio = Math.min(1, Math.max(0, progress.done / progress.total));
  return { fill: ratio * 100, percent: Math.floor((progress.done * 100) / progress.total) };
}

// What Get started saves: the stored settings with the three welcome choices.
export function welcomeRecord(settings: Settings, folder: string, categories: boolean): Settings {
  return { ...settings, downloadDir: folder.trim(), categoryFolders: categories, setupDone: true };
}

// What an add dialog's submit drives: its busy state, its error line and its closing.
export interface SubmitView {
  busy: (on: boolean) => void;
  error: (text: string) => void;
  close: () => void;
}

// Runs an add dialog's submit: the error cleared and the dialog busy meanwhile, closed
// once the work succeeds, left open with the failure as its error otherwise.
export async function submitDialog(view: SubmitView, work: () => Promise<unknown>): Promise<void> {
  view.error("");
  view.busy(true);
  try {
    await work();
    view.close();
  } catch (e) {
    view.error(String(e));
  } finally {
    view.busy(false);
  }
}
