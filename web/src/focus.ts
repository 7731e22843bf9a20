// Gives the keyboard focus back after an action disabled or removed the control it was on: browsers drop it
// on the document, and a keyboard or screen-reader user would start again from the top of the page.
//
// Two sources say where it goes. An action (a busy command, entering or leaving the demo) remembers the
// control it started from; a region that appears in answer to a control (a confirmation, a review, the
// dialog) is marked with `ref={returnsFocus}` and remembers that control as its opener. Once the action has
// ended and the page has rendered, a focus left on nothing goes, in this order, to the control the action
// started from, to the opener of a region that went away, into a region that appeared, and else to the
// first usable control of the started control's nearest remaining container.

interface Started {
  control: HTMLElement;
  ancestors: HTMLElement[];
}

const openers = new Map<HTMLElement, HTMLElement | null>();
let running = 0;
let started: Started | null = null;
let removed: HTMLElement[] = [];
let appeared: HTMLElement[] = [];
let queued = false;

const FOCUSABLE = 'button, select, input, textarea, a[href], [tabindex]:not([tabindex="-1"])';

function focused(): HTMLElement | null {
  if (typeof document === 'undefined') return null;
  const at = document.activeElement;
  return at instanceof HTMLElement && at !== document.body ? at : null;
}

function lost(): boolean {
  const at = focused();
  return at === null || !at.isConnected || (at as HTMLButtonElement).disabled === true;
}

function usable(el: HTMLElement | null | undefined): el is HTMLElement {
  if (!el || !el.isConnected || (el as HTMLButtonElement).disabled === true) return false;
  if (el.closest('[inert], fieldset:disabled')) return false;
  return !el.matches('input[type="hidden"]');
}

function firstInside(region: HTMLElement): HTMLElement | null {
  for (const el of region.querySelectorAll<HTMLElement>(FOCUSABLE)) if (usable(el)) return el;
  return region.hasAttribute('tabindex') && usable(region) ? region : null;
}

function target(): HTMLElement | null {
  if (started && usable(started.control)) return started.control;
  for (const opener of removed) if (usable(opener)) return opener;
  for (const region of appeared) {
    const inside = region.isConnected ? firstInside(region) : null;
    if (inside) return inside;
  }
  for (const region of started?.ancestors ?? []) {
    if (!region.isConnected) continue;
    const inside = firstInside(region);
    if (inside) return inside;
  }
  return null;
}

// Runs after the render the state change queued: Preact renders in a microtask queued before this one.
function settle() {
  queued = false;
  for (const [region, opener] of openers) {
    if (region.isConnected) continue;
    openers.delete(region);
    if (opener) removed.unshift(opener);
  }
  if (running > 0) return;
  const to = lost() ? target() : null;
  started = null;
  removed = [];
  appeared = [];
  to?.focus();
}

function schedule() {
  if (queued) return;
  queued = true;
  queueMicrotask(() => queueMicrotask(settle));
}

// Marks the start of a user action; the returned function marks its end.
export function actionStarted(): () => void {
  running++;
  const control = focused();
  if (running === 1 && control) {
    const ancestors: HTMLElement[] = [];
    for (let up = control.parentElement; up; up = up.parentElement) ancestors.push(up);
    started = { control, ancestors };
  }
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    running--;
    schedule();
  };
}

// A ref for a region shown in answer to a control: the control gets the focus back when the region goes.
export function returnsFocus(region: HTMLElement | null) {
  if (region === null) {
    schedule();
    return;
  }
  // A busy action has already disabled its control, so the focus is no longer on it.
  openers.set(region, running > 0 && started ? started.control : focused());
  if (running > 0) appeared.push(region);
}
