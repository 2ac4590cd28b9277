// The page draws the tooltips of its `title` attributes itself. The window's own tooltips
// stay drawn where they appeared until the pointer moves on, over the menu or the dialog
// that the click beneath them opened; these go the moment the user clicks, presses a key,
// scrolls, or a menu or dialog appears.
//
// While the pointer is over an element, its title moves to `data-tip` (so the window shows
// none of its own) and comes back when the pointer leaves; the titles of what holds it are
// set aside as well, or the window would show one of those beside the page's.

const DELAY_MS = 600;
const GAP = 16;

export function installTooltips(doc: Document = document): () => void {
  const win = doc.defaultView!;
  const tip = doc.createElement("div");
  tip.className = "tip";
  tip.setAttribute("role", "tooltip");
  tip.hidden = true;
  doc.body.appendChild(tip);

  let owner: HTMLElement | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let x = 0;
  let y = 0;
  // After a click or key the tooltip stays away until the pointer reaches another element.
  let dismissed = false;

  const hide = () => {
    clearTimeout(timer);
    tip.hidden = true;
  };

  // Ancestors' titles set aside while the pointer is over `owner`.
  let aside: HTMLElement[] = [];

  const release = () => {
    hide();
    for (const el of aside) {
      if (!el.hasAttribute("title")) el.setAttribute("title", el.getAttribute("data-title-aside")!);
      el.removeAttribute("data-title-aside");
    }
    aside = [];
    if (owner && owner.hasAttribute("data-tip")) {
      // A title the page set meanwhile is newer than the one kept aside.
      if (!owner.hasAttribute("title")) owner.setAttribute("title", owner.getAttribute("data-tip")!);
      owner.removeAttribute("data-tip");
    }
    owner = null;
  };

  const show = () => {
    if (!owner || dismissed || blocked()) return;
    const text = owner.getAttribute("data-tip") ?? "";
    if (!text) return;
    tip.textContent = text;
    tip.hidden = false;
    const box = tip.getBoundingClientRect();
    const left = Math.max(4, Math.min(x + GAP / 2, win.innerWidth - box.width - 4));
    const below = y + GAP;
    const top = below + box.height > win.innerHeight - 4 ? Math.max(4, y - GAP / 2 - box.height) : below;
    tip.style.left = `${left}px`;
    tip.style.top = `${top}px`;
  };

  // An open menu or dialog is never covered; elements inside them get their tooltips.
  const blocked = () => {
    const cover = doc.querySelector("[role=menu], [data-dialog-backdrop]");
    return !!cover && !!owner && !cover.contains(owner);
  };

  const over = (e: MouseEvent) => {
    const el = (e.target as Element | null)?.closest?.<HTMLElement>("[title], [data-tip]") ?? null;
    if (el === owner) return;
    release();
    dismissed = false;
    if (!el) return;
    owner = el;
    if (el.hasAttribute("title")) {
      el.setAttribute("data-tip", el.getAttribute("title")!);
      el.removeAttribute("title");
    }
    for (let up = el.parentElement?.closest<HTMLElement>("[title]"); up; up = up.parentElement?.closest<HTMLElement>("[title]")) {
      up.setAttribute("data-title-aside", up.getAttribute("title")!);
      up.removeAttribute("title");
      aside.push(up);
    }
    x = e.clientX;
    y = e.clientY;
    timer = setTimeout(show, DELAY_MS);
  };

  const move = (e: MouseEvent) => {
    x = e.clientX;
    y = e.clientY;
    // A title the page changed while the pointer rests here takes the place of the old one.
    if (owner?.hasAttribute("title")) {
      owner.setAttribute("data-tip", owner.getAttribute("title")!);
      owner.removeAttribute("title");
    }
  };

  const dismiss = () => {
    dismissed = true;
    hide();
  };

  const leave = (e: MouseEvent) => {
    if (!e.relatedTarget) release();
  };

  // A menu or dialog that opens without a click (an event of the core) hides it as well.
  const watch = new MutationObserver(() => {
    if (!tip.hidden && blocked()) hide();
  });
  watch.observe(doc.body, { childList: true, subtree: true });

  const opts = { capture: true, passive: true } as const;
  doc.addEventListener("mouseover", over, opts);
  doc.addEventListener("mousemove", move, opts);
  doc.addEventListener("mouseout", leave, opts);
  doc.addEventListener("mousedown", dismiss, opts);
  doc.addEventListener("contextmenu", dismiss, opts);
  doc.addEventListener("keydown", dismiss, opts);
  doc.addEventListener("wheel", dismiss, opts);
  win.addEventListener("blur", dismiss);
  return () => {
    release();
    watch.disconnect();
    doc.removeEventListener("mouseover", over, opts);
    doc.removeEventListener("mousemove", move, opts);
    doc.removeEventListener("mouseout", leave, opts);
    doc.removeEventListener("mousedown", dismiss, opts);
    doc.removeEventListener("contextmenu", dismiss, opts);
    doc.removeEventListener("keydown", dismiss, opts);
    doc.removeEventListener("wheel", dismiss, opts);
    win.removeEventListener("blur", dismiss);
    tip.remove();
  };
}

// A text cut with an ellipsis shows whole in its tooltip; one that fits leaves the tooltip of
// what holds it (a row's address, say). An action: `use:titleWhenCut={text}`.
export function titleWhenCut(node: HTMLElement, text: string) {
  let current = text;
  const check = () => {
    // Cut along the line, or below the last line a clamped text shows.
    const cut = node.scrollWidth > node.clientWidth || node.scrollHeight > node.clientHeight + 1;
    // While the pointer rests on it the tooltip keeps the text aside in data-tip.
    const attr = node.hasAttribute("data-tip") ? "data-tip" : "title";
    if (cut) node.setAttribute(attr, current);
    else node.removeAttribute(attr);
  };
  const sizes = new ResizeObserver(check);
  sizes.observe(node);
  check();
  return {
    update(next: string) {
      current = next;
      check();
    },
    destroy() {
      sizes.disconnect();
    },
  };
}

// Where a menu opened at `at` goes: from the pointer towards the line's end (leftwards in
// right to left), flipped to the other side or upwards where it would leave the window, and
// kept inside it when it is larger than either side.
export function placeMenu(
  at: { x: number; y: number },
  menu: { width: number; height: number },
  view: { width: number; height: number },
  rtl = false,
): { x: number; y: number } {
  const fits = (start: number) => start >= 0 && start + menu.width <= view.width;
  const before = at.x - menu.width;
  let x = rtl ? (fits(before) ? before : at.x) : fits(at.x) ? at.x : before;
  x = Math.max(0, Math.min(x, view.width - menu.width));
  let y = at.y + menu.height <= view.height ? at.y : at.y - menu.height;
  y = Math.max(0, Math.min(y, view.height - menu.height));
  return { x, y };
}
