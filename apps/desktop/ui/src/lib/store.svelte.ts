// The window's mirror of the core's state. Screens never write items, queueRunning or
// settings: they call a command and the core's event brings the change.
import type { Bridge } from "./bridge";
import { setLanguage } from "./i18n.svelte";
import type { BasketItem, Item, Settings } from "./types";

class Store {
  // Each `downloads` event replaces the whole list and nothing changes an item in place,
  // so the items stay plain objects: wrapping thousands of them in proxies on every event
  // would cost more than drawing the list.
  items: Item[] = $state.raw([]);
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
  await bridge.listen<Item[]>("downloads", (p) => (store.items = p ?? []));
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
  store.items = items;
  store.queueRunning = queue;
  store.settings = settings;
  setLanguage(settings?.language);
}

// For tests: a fresh window.
export function resetStoreForTests(): void {
  started = false;
  store.items = [];
  store.queueRunning = false;
  store.settings = null;
  store.basket = [];
  store.update = null;
  store.updateProgress = null;
}
