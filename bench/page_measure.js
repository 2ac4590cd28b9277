// Runs inside the page (WebKitGTK through WebKitWebDriver, Chromium through playwright)
// with the main window showing a list of `count` downloads. Events are played through
// the page's own dispatcher, as the shell delivers them. Every figure is in milliseconds,
// in two forms:
// - one frame: from the start of the action, right after a painted frame, to the next
//   painted frame (a task posted from the frame callback runs once that frame is drawn);
//   an action that does nothing reads one whole frame (idleFrame);
// - in frame (the figures named ...InFrame): the action runs inside a frame callback and
//   the figure ends when that same frame is drawn: the action's work plus its frame's
//   style, layout and paint, without the wait for the display's next frame.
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
  const inFrame = async (action) => {
    await painted();
    return new Promise((done) =>
      requestAnimationFrame(() => {
        const start = performance.now();
        action();
        const channel = new MessageChannel();
        channel.port1.onmessage = () => done(performance.now() - start);
        channel.port2.postMessage(0);
      }),
    );
  };
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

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
  figures.idleFrame = median(idle);
  const idleIn = [];
  for (let i = 0; i < 9; i++) idleIn.push(await inFrame(() => {}));
  figures.idleInFrame = median(idleIn);
  // Parsed before the clock starts, as for the events below.
  const firstRender = async (form) => {
    // The list emptied, then every item arriving as new (the events carry changes only).
    await timed(() => dispatch("downloads", { changed: [], removed: base.map((it) => it.id) }));
    const first = JSON.parse(text({ changed: base, removed: [] }));
    const figure = await form(() => dispatch("downloads", first));
    if (held() !== count || rows() === 0) throw new Error(`first render holds ${held()} of ${count} rows, drew ${rows()}`);
    return figure;
  };
  figures.firstRender = await firstRender(timed);
  figures.firstRenderInFrame = await firstRender(inFrame);

  let list = base;
  let played = 0;
  const play = async (form) => {
    const perEvent = [];
    for (let e = 0; e < events; e++, played++) {
      const moved = [];
      list = list.map((it, i) => {
        if (i >= running || (i + played * changed) % running >= changed) return it;
        const downloaded = Math.min(it.size, it.downloaded + 1048576);
        const next = { ...it, downloaded, speed: 900000 + played * 1000, segments: it.segments.map((s) => ({ ...s, pos: Math.min(s.end, s.pos + 65536) })) };
        moved.push(next);
        return next;
      });
      const payload = JSON.parse(text({ changed: moved, removed: [] }));
      perEvent.push(await form(() => dispatch("downloads", payload)));
    }
    perEvent.sort((a, b) => a - b);
    return [perEvent[Math.floor(perEvent.length / 2)], perEvent[perEvent.length - 1]];
  };
  [figures.eventMedian, figures.eventWorst] = await play(timed);
  [figures.eventMedianInFrame, figures.eventWorstInFrame] = await play(inFrame);

  // Size ascending, then descending: both reorder the whole list.
  const sizeHead = () => document.querySelector('[data-col="size"]');
  figures.sort = await timed(() => sizeHead().click());
  figures.sortInFrame = await inFrame(() => sizeHead().click());

  const grid = document.querySelector(".rows");
  const key = (init) => grid.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, ...init }));
  const selectAll = () => key({ key: "a", code: "KeyA", ctrlKey: true });
  const checkAll = () => {
    const selected = document.querySelectorAll('.rows .row[aria-selected="true"]').length;
    const done = document.querySelector('[data-tb="select"]').textContent;
    if (selected !== rows() || !done.includes(`(${count})`)) throw new Error(`Ctrl+A: ${done}, ${selected} of ${rows()} drawn rows selected`);
  };
  grid.focus();
  figures.selectAll = await timed(selectAll);
  checkAll();
  // The second Ctrl+A, after Escape left the select mode: the engine has drawn check
  // boxes once already.
  await timed(() => key({ key: "Escape", code: "Escape" }));
  if (document.querySelectorAll('.rows .row[aria-selected="true"]').length) throw new Error("Escape kept a selection");
  figures.selectAllInFrame = await inFrame(selectAll);
  checkAll();
  // Once more in the one-frame form: what the first Ctrl+A costs beyond a later one is
  // the engine drawing the list's keyboard focus ring for the first time.
  await timed(() => key({ key: "Escape", code: "Escape" }));
  figures.selectAllAgain = await timed(selectAll);
  checkAll();

  // Scrolling the whole list frame by frame: the longest gap between two frames bounds
  // the longest task that ran meanwhile. In frame: the longest frame from its first
  // work (the scroll event, which draws the rows come into view, or the frame callback)
  // to that frame drawn.
  const scroller = document.querySelector(".rows");
  let frameStart = null;
  const onScroll = () => (frameStart ??= performance.now());
  scroller.addEventListener("scroll", onScroll, { capture: true });
  [figures.scrollLongestFrame, figures.scrollLongestInFrame] = await new Promise((done) => {
    let last = null;
    let worst = 0;
    let worstIn = 0;
    let frames = 0;
    let pending = 0;
    const finish = () => {
      if (frames >= 120 && pending === 0) done([worst, worstIn]);
    };
    const step = (now) => {
      const start = frameStart ?? performance.now();
      frameStart = null;
      if (last !== null) worst = Math.max(worst, now - last);
      last = now;
      scroller.scrollTop += 240;
      pending++;
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        worstIn = Math.max(worstIn, performance.now() - start);
        pending--;
        finish();
      };
      channel.port2.postMessage(0);
      if (++frames < 120) requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
  scroller.removeEventListener("scroll", onScroll, { capture: true });
  return figures;
}
