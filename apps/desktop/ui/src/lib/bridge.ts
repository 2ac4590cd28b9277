// The page side of the command bridge: every screen calls the core through invoke() and
// follows the core's events through listen().
//
// Wire form: the page posts {cmd, args} on the native channel and gets back an envelope,
// {ok: true, value} or {ok: false, error: "text"}. invoke() resolves with the value or
// rejects with the error text itself (already in the user's language). Events come from
// the shell calling window.__ondrixDispatch(name, payload).

export type Args = Record<string, unknown>;

export interface NativeChannel {
  postMessage(message: { cmd: string; args: Args }): Promise<unknown>;
}

export type EventHandler<T = unknown> = (payload: T) => void;
export type Unlisten = () => Promise<void>;

function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export class Bridge {
  private readonly listeners = new Map<string, Map<number, EventHandler>>();
  private nextId = 1;

  constructor(private readonly channel: NativeChannel) {}

  // Calls a command (or a shell operation such as "plugin:app|version") with named
  // arguments. Rejects with the error text of a refused or failed call.
  async invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
    let reply: unknown;
    try {
      reply = await this.channel.postMessage({ cmd, args });
    } catch (e) {
      throw errorText(e);
    }
    if (typeof reply === "string") {
      try {
        reply = JSON.parse(reply);
      } catch {
        throw `invalid reply to ${cmd}`;
      }
    }
    if (typeof reply !== "object" || reply === null || typeof (reply as { ok?: unknown }).ok !== "boolean") {
      throw `invalid reply to ${cmd}`;
    }
    const envelope = reply as { ok: boolean; value?: unknown; error?: unknown };
    if (!envelope.ok) throw typeof envelope.error === "string" ? envelope.error : `${cmd} failed`;
    return envelope.value as T;
  }

  // Starts following `event`. The handler is in place before the core is told, so an
  // event sent while the registration travels is not lost. Resolves with the function
  // that stops listening.
  async listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
    const id = this.nextId++;
    let handlers = this.listeners.get(event);
    if (!handlers) {
      handlers = new Map();
      this.listeners.set(event, handlers);
    }
    handlers.set(id, handler as EventHandler);
    try {
      await this.invoke("plugin:event|listen", { event, handler: id });
    } catch (e) {
      this.drop(event, id);
      throw e;
    }
    let done = false;
    return async () => {
      if (done) return;
      done = true;
      await this.unlisten(event, id);
    };
  }

  // Stops one listener; its handler gets no further event, even if the core's answer
  // is still on its way.
  async unlisten(event: string, id: number): Promise<void> {
    this.drop(event, id);
    await this.invoke("plugin:event|unlisten", { event, eventId: id });
  }

  // Delivers one event to its handlers. A handler that throws does not keep the others
  // from running.
  dispatch(event: string, payload: unknown): void {
    const handlers = this.listeners.get(event);
    if (!handlers) return;
    for (const handler of [...handlers.values()]) {
      try {
        handler(payload);
      } catch (e) {
        console.error(`handler of ${event} failed:`, e);
      }
    }
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  private drop(event: string, id: number): void {
    const handlers = this.listeners.get(event);
    if (!handlers) return;
    handlers.delete(id);
    if (handlers.size === 0) this.listeners.delete(event);
  }
}

// The window shell's own operations that the pages use.
export function shellOperations(bridge: Bridge) {
  return {
    version: () => bridge.invoke<string>("plugin:app|version"),
    setTitle: (title: string) => bridge.invoke<void>("plugin:window|set_title", { value: title }),
    // Inner size in logical pixels.
    setSize: (width: number, height: number) =>
      bridge.invoke<void>("plugin:window|set_size", { value: { width, height } }),
    close: () => bridge.invoke<void>("plugin:window|close"),
  };
}

type WebKitWindow = {
  webkit?: { messageHandlers?: Record<string, NativeChannel | undefined> };
  __ondrixDispatch?: (event: string, payload: unknown) => void;
};

// The channel the window shell registers in every page; a page opened anywhere else
// (a plain browser, a test) gets a channel that refuses every call.
function nativeChannel(w: WebKitWindow): NativeChannel {
  return {
    postMessage(message) {
      const handler = w.webkit?.messageHandlers?.ondrix;
      if (!handler) return Promise.reject("the command bridge is not available");
      // Plain data only: WebKit never settles a message that holds a reactive proxy (a
      // dialog's live rows), so the call would hang without an error.
      return handler.postMessage(JSON.parse(JSON.stringify(message)));
    },
  };
}

// The bridge of this page, connected to the shell's event dispatch.
export function installBridge(w: WebKitWindow = globalThis as unknown as WebKitWindow): Bridge {
  const bridge = new Bridge(nativeChannel(w));
  w.__ondrixDispatch = (event, payload) => bridge.dispatch(event, payload);
  return bridge;
}
