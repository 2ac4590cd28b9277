import { describe, expect, it, vi } from "vitest";
import { Bridge, installBridge, shellOperations, type Args, type NativeChannel } from "./bridge";

// A fake native side: records every message and answers with the given function.
function fakeChannel(answer: (cmd: string, args: Args) => unknown) {
  const sent: { cmd: string; args: Args }[] = [];
  const channel: NativeChannel = {
    postMessage: async (message) => {
      sent.push(message);
      return answer(message.cmd, message.args);
    },
  };
  return { channel, sent };
}

const ok = (value?: unknown) => ({ ok: true, value });

describe("invoke", () => {
  it("sends the command with its named arguments and resolves with the value", async () => {
    const { channel, sent } = fakeChannel((cmd, args) => ok({ echoed: cmd, args }));
    const bridge = new Bridge(channel);
    await expect(bridge.invoke("open_progress", { id: 5 })).resolves.toEqual({
      echoed: "open_progress",
      args: { id: 5 },
    });
    await bridge.invoke("list");
    expect(sent).toEqual([
      { cmd: "open_progress", args: { id: 5 } },
      { cmd: "list", args: {} },
    ]);
  });

  it("accepts the envelope as JSON text too", async () => {
    const { channel } = fakeChannel(() => JSON.stringify(ok([1, 2])));
    await expect(new Bridge(channel).invoke("list")).resolves.toEqual([1, 2]);
  });

  it.each([
    ["a refusal", { ok: false, error: "Command plugin:window|minimize not allowed by ACL" },
      "Command plugin:window|minimize not allowed by ACL"],
    ["a failure without text", { ok: false }, "rename failed"],
    ["no envelope", undefined, "invalid reply to rename"],
    ["an envelope without ok", { value: 1 }, "invalid reply to rename"],
    ["broken JSON text", "{", "invalid reply to rename"],
  ])("rejects with the error text for %s", async (_name, reply, text) => {
    const { channel } = fakeChannel(() => reply);
    await expect(new Bridge(channel).invoke("rename", { id: 1, name: "x" })).rejects.toBe(text);
  });

  it("rejects with the text of a failed channel", async () => {
    const channel: NativeChannel = { postMessage: () => Promise.reject(new Error("channel closed")) };
    await expect(new Bridge(channel).invoke("list")).rejects.toBe("channel closed");
  });

  it("refuses every call outside the window shell", async () => {
    const page: Record<string, unknown> = {};
    const bridge = installBridge(page);
    await expect(bridge.invoke("list")).rejects.toBe("the command bridge is not available");
  });
});

describe("events", () => {
  it("delivers payloads to the handlers of their event until unlisten", async () => {
    const { channel, sent } = fakeChannel(() => ok());
    const bridge = new Bridge(channel);
    const downloads = vi.fn();
    const queue = vi.fn();
    const stopDownloads = await bridge.listen("downloads", downloads);
    await bridge.listen("queue", queue);

    bridge.dispatch("downloads", [{ id: 1 }]);
    bridge.dispatch("queue", true);
    bridge.dispatch("settings", {});
    expect(downloads).toHaveBeenCalledExactlyOnceWith([{ id: 1 }]);
    expect(queue).toHaveBeenCalledExactlyOnceWith(true);

    await stopDownloads();
    await stopDownloads(); // a second call does nothing
    bridge.dispatch("downloads", []);
    expect(downloads).toHaveBeenCalledTimes(1);
    expect(sent.map((m) => m.cmd)).toEqual([
      "plugin:event|listen",
      "plugin:event|listen",
      "plugin:event|unlisten",
    ]);
    const listenId = sent[0].args.handler;
    expect(sent[0].args.event).toBe("downloads");
    expect(sent[2].args).toEqual({ event: "downloads", eventId: listenId });
  });

  it("does not lose an event sent while the registration travels", async () => {
    let release!: () => void;
    const pending = new Promise<void>((r) => (release = r));
    const channel: NativeChannel = { postMessage: async () => (await pending, ok()) };
    const bridge = new Bridge(channel);
    const handler = vi.fn();
    const listening = bridge.listen("downloads", handler);
    bridge.dispatch("downloads", "early");
    release();
    await listening;
    expect(handler).toHaveBeenCalledWith("early");
  });

  it("removes the handler when the core refuses the registration", async () => {
    const { channel } = fakeChannel(() => ({ ok: false, error: "refused" }));
    const bridge = new Bridge(channel);
    const handler = vi.fn();
    await expect(bridge.listen("downloads", handler)).rejects.toBe("refused");
    bridge.dispatch("downloads", 1);
    expect(handler).not.toHaveBeenCalled();
    expect(bridge.listenerCount("downloads")).toBe(0);
  });

  it("keeps delivering when one handler throws or unlistens during dispatch", async () => {
    const { channel } = fakeChannel(() => ok());
    const bridge = new Bridge(channel);
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const after = vi.fn();
    let stopSelf: (() => Promise<void>) | undefined;
    await bridge.listen("tick", () => {
      throw new Error("broken screen");
    });
    stopSelf = await bridge.listen("tick", () => void stopSelf?.());
    await bridge.listen("tick", after);
    bridge.dispatch("tick", 1);
    bridge.dispatch("tick", 2);
    expect(after.mock.calls).toEqual([[1], [2]]);
    expect(bridge.listenerCount("tick")).toBe(2);
    expect(errors).toHaveBeenCalled();
    errors.mockRestore();
  });

  it("is reachable from the shell through the page's dispatcher", async () => {
    const { channel } = fakeChannel(() => ok());
    const page: Parameters<typeof installBridge>[0] = { webkit: { messageHandlers: { ondrix: channel } } };
    const bridge = installBridge(page);
    const handler = vi.fn();
    await bridge.listen("capture", handler);
    page!.__ondrixDispatch!("capture", { url: "https://a.test/" });
    expect(handler).toHaveBeenCalledWith({ url: "https://a.test/" });
  });
});

describe("the window's channel", () => {
  it("posts plain copies of arguments that hold proxies", async () => {
    // Like WebKit's channel: a message that cannot be cloned never reaches the core.
    const received: unknown[] = [];
    const channel = {
      postMessage(message: unknown) {
        received.push(structuredClone(message));
        return Promise.resolve(JSON.stringify({ ok: true, value: null }));
      },
    };
    const bridge = installBridge({ webkit: { messageHandlers: { ondrix: channel } } });
    const rows = new Proxy([{ name: "Cookie", value: "a=1" }], {});
    await expect(bridge.invoke("add", { headers: rows, dir: "/d" })).resolves.toBeNull();
    expect(received).toEqual([{ cmd: "add", args: { headers: [{ name: "Cookie", value: "a=1" }], dir: "/d" } }]);
  });
});

describe("shell operations", () => {
  it("name the granted operations", async () => {
    const { channel, sent } = fakeChannel((cmd) => ok(cmd === "plugin:app|version" ? "0.3.3" : null));
    const shell = shellOperations(new Bridge(channel));
    await expect(shell.version()).resolves.toBe("0.3.3");
    await shell.setTitle("42 % - file.iso");
    await shell.setSize(480, 260);
    await shell.close();
    expect(sent).toEqual([
      { cmd: "plugin:app|version", args: {} },
      { cmd: "plugin:window|set_title", args: { value: "42 % - file.iso" } },
      { cmd: "plugin:window|set_size", args: { value: { width: 480, height: 260 } } },
      { cmd: "plugin:window|close", args: {} },
    ]);
  });
});
