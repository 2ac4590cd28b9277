// Runs inside the page (WebKitGTK through WebKitWebDriver, Chromium through playwright)
// with the main window showing a list of `count` downloads. Events are played through
// the page's own dispatcher, as the shell delivers them. Every figure is in milliseconds,
// from the start of the action to the next painted frame (a task posted from the frame
// callback runs once that frame is drawn).
//
// Call: measure({count, running, segments, events, changed}) -> Promise<figures>
async function measure({ count, running, segments, events, changed }) {
  const dispatch = window.__ondrixDispatch;
  const painted = () =>
    new Promise((done) =>
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => done(performance.now());
        channel.port2.postMessage(0);
      }),
    );
  const timed = async (action) => {
    await painted();
    const start = performance.now();
    action();
    return (await painted()) - start;
  };

  const size = 512 * 1024 * 1024;
  const item = (id, i) => {
    const run = i < running;
    const done = run ? Math.floor(size / 3) : i % 3 === 0 ? size : 0;
    const part = size / segments;
    return {
      id, url: `https://files.example/${id}.bin`, dir: "/home/user/Downloads", filename: `file-${id}.bin`,
      path: null, size, downloaded: done, status: run ? "downloading" : i % 3 === 0 ? "completed" : "queued",
      error: null, added: 1765000000 + id, max_connections: 16, filename_override: null,
      speed: run ? 1048576 : 0, connections: run ? segments : 0, resumable: true,
      segments: run ? Array.from({ length: segments }, (_, s) => ({ start: s * part, end: (s + 1) * part, pos: s * part + part / 3 })) : [],
      parts: null, kind: "file", audio_url: null, work_dir: null, auto_dir: false, quality: null, scan: null,
    };
  };
  const base = Array.from({ length: count }, (_, i) => item(i + 1, i));
  // The core sends the whole list each tick; every object arrives new, as parsed JSON.
  const text = (list) => JSON.stringify(list);
  // The list draws only the rows in view; the grid's row count (with the heads' row)
  // tells how many it holds.
  const rows = () => document.querySelectorAll(".rows .row").length;
  const held = () => Number(document.querySelector(".rows")?.getAttribute("aria-rowcount") ?? 1) - 1;

  const figures = {};
  // A frame with nothing to do: what the machine and the engine take for any frame.
  const idle = [];
  for (let i = 0; i < 9; i++) idle.push(await timed(() => {}));
  idle.sort((a, b) => a - b);
  figures.idleFrame = idle[4];
  await timed(() => dispatch("downloads", []));
  // Parsed before the clock starts, as for the events below.
  const first = JSON.parse(text(base));
  figures.firstRender = await timed(() => dispatch("downloads", first));
  if (held() !== count || rows() === 0) throw new Error(`first render holds ${held()} of ${count} rows, drew ${rows()}`);

  const perEvent = [];
  let list = base;
  for (let e = 0; e < events; e++) {
    list = list.map((it, i) => {
      if (i >= running || (i + e * changed) % running >= changed) return it;
      const downloaded = Math.min(it.size, it.downloaded + 1048576);
      return { ...it, downloaded, speed: 900000 + e * 1000, segments: it.segments.map((s) => ({ ...s, pos: Math.min(s.end, s.pos + 65536) })) };
    });
    const payload = JSON.parse(text(list));
    perEvent.push(await timed(() => dispatch("downloads", payload)));
  }
  perEvent.sort((a, b) => a - b);
  figures.eventMedian = perEvent[Math.floor(perEvent.length / 2)];
  figures.eventWorst = perEvent[perEvent.length - 1];

  figures.sort = await timed(() => document.querySelector('[data-col="size"]').click());
  document.querySelector(".rows").focus();
  figures.selectAll = await timed(() =>
    document.querySelector(".rows").dispatchEvent(new KeyboardEvent("keydown", { key: "a", code: "KeyA", ctrlKey: true, bubbles: true })),
  );
  const selected = document.querySelectorAll('.rows .row[aria-selected="true"]').length;
  const done = document.querySelector('[data-tb="select"]').textContent;
  if (selected !== rows() || !done.includes(`(${count})`)) throw new Error(`Ctrl+A: ${done}, ${selected} of ${rows()} drawn rows selected`);

  // Scrolling the whole list frame by frame: the longest gap between two frames bounds
  // the longest task that ran meanwhile.
  const scroller = document.querySelector(".rows");
  figures.scrollLongestFrame = await new Promise((done) => {
    let last = null;
    let worst = 0;
    let frames = 0;
    const step = (now) => {
      if (last !== null) worst = Math.max(worst, now - last);
      last = now;
      scroller.scrollTop += 240;
      if (++frames < 120) requestAnimationFrame(step);
      else done(worst);
    };
    requestAnimationFrame(step);
  });
  return figures;
}
