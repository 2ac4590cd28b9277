// Progress bars move without an animation for a running download's steps: the list is
// published twice a second, so a 0.4 s transition on each step would run most of the time
// and keep the page drawing some 60 frames a second; a step is drawn once instead. A jump
// (a resume, a step back, a large step) still moves in 0.4 s, unless the desktop asks for
// less motion (WebKitGTK follows GTK's gtk-enable-animations).

// Percentage points from which a change of the bar is a jump.
export const JUMP = 10;

export function animates(from: number | null, to: number, reducedMotion: boolean): boolean {
  return !reducedMotion && from !== null && Math.abs(to - from) >= JUMP;
}

const reduced = () => typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;

// A Svelte action on a bar's fill: sets its width to `percent`, with the class `moving`
// (the stylesheet's transition) only while a jump moves. A bar drawn for the first time
// (a row scrolled into view) stands at once.
export function barFill(node: HTMLElement, percent: number) {
  let last: number | null = null;
  const set = (p: number) => {
    if (p === last) return;
    node.classList.toggle("moving", animates(last, p, reduced()));
    node.style.width = `${p}%`;
    last = p;
  };
  const ended = () => node.classList.remove("moving");
  node.addEventListener("transitionend", ended);
  set(percent);
  return {
    update: set,
    destroy: () => node.removeEventListener("transitionend", ended),
  };
}
