// The unit tests' download record: an idle file download whose fields each test overrides.
import type { Item } from "./types";

export function testItem(over: Partial<Item> = {}): Item {
  return {
    id: 1,
    url: "https://example.com/f",
    dir: "/tmp",
    filename: "f.bin",
    size: null,
    downloaded: 0,
    status: "downloading",
    error: null,
    added: 0,
    max_connections: 8,
    headers: [],
    speed: 0,
    connections: 0,
    resumable: null,
    segments: [],
    parts: null,
    kind: "file",
    scan: null,
    ...over,
  };
}
