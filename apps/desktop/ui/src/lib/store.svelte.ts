// The window's mirror of the core's state. Screens never write items, queueRunning or
// settings: they call a command and the core's event brings the change.
import type { Bridge } from "./bridge";
import { ListMirror, type ListChanges, type Totals } from "./downloads";
import { setLanguage } from "./i18n.svelte";
import type { BasketItem, Item, Settings } from "./types";

const mirror = new ListMirror();

class Store {
  // The list is read once (`list`); each `downloads` event then brings only the changed
  // items, which replace theirs in a new array. Nothing changes an item in place, so the
  // items stay plain objects: wrapping thousands of them in proxies would cost more than
  // drawing the list. An unchanged item keeps its object, so its row is not drawn again.
  items: Item[] = $state.raw([]);
  // Kept up to date with the changes, not counted anew over the list at each event.
  counts: Record<string, number> = $state.raw({ all: 0 });
  totals: Totals = $state.raw({ speed: 0, active: 0 });
  queueRunning = $state(false);
  settings: Settings | null = $state(null);
  basket: BasketItem[] = $state([]);
  update: { version: string; notes: string | null } | null = $state(null);
  updateProgress: { done: number; total: number | null } | null = $state(null);
}

export const store = new Store();

let started = false;

// Fills the store once per window; later calls do nothing, also after a failure.
export async function loadStore(bridge: Pick<Bridge, "invoke" | "listen">): Promise<void> {
  if (started) return;
  started = true;
  // Listening comes first, so that a change made during the initial calls is not lost.
  await bridge.listen<ListChanges>("downloads", (p) => {
    if (!mirror.apply(p)) return;
    if (hidden()) unshown = true;
    else publish();
  });
  if (typeof document !== "undefined")
    document.addEventListener("visibilitychange", () => {
      if (unshown && !hidden()) publish();
    });
  await bridge.listen<boolean>("queue", (p) => (store.queueRunning = !!p));
  await bridge.listen<Settings>("settings", (p) => {
    store.settings = p;
    setLanguage(p?.language);
  });
  await bridge.listen<BasketItem[]>("basket", (p) => (store.basket = p ?? []));
  await bridge.listen<typeof store.update>("update", (p) => (store.update = p));
  await bridge.listen<typeof store.updateProgress>("update-progress", (p) => (store.updateProgress = p));

  bridge.invoke<{ ok: boolean; items: BasketItem[] }>("basket", { op: { op: "get" } }).then(
    (reply) => {
      if (reply?.ok) store.basket = reply.items;
    },
    () => {},
  );
  const [items, queue, settings] = await Promise.all([
    bridge.invoke<Item[]>("list"),
    bridge.invoke<boolean>("queue_running"),
    bridge.invoke<Settings>("get_settings"),
  ]);
  setList(items ?? []);
  store.queueRunning = queue;
  store.settings = settings;
  setLanguage(settings?.language);
}

// The listed item `id` (null when not listed), found without a pass over the list.
export function findItem(id: number): Item | null {
  const items = store.items; // read for the reactivity: a change of the list finds it anew
  const i = mirror.indexOf(id);
  return i === undefined ? null : (items[i] ?? null);
}

// A hidden window (minimised, or the main window closed to the tray) draws nothing: its
// copy of the list stays current, and the store shows it once the window is seen again.
let unshown = false;
const hidden = () => typeof document !== "undefined" && document.visibilityState === "hidden";

function publish(): void {
  unshown = false;
  store.items = mirror.items;
  store.counts = mirror.counts;
  store.totals = mirror.totals;
}

// The whole list, as `list` answers it.
export function setList(items: readonly Item[]): void {
  mirror.reset(items);
  publish();
}

// For tests: a fresh window.
export function resetStoreForTests(): void {
  started = false;
  setList([]);
  store.queueRunning = false;
  store.settings = null;
  store.basket = [];
  store.update = null;
  store.updateProgress = null;
}
