// Gives the keyboard focus back after an action disabled or removed the control it was on: browsers drop it
// on the document, and a keyboard or screen-reader user would start again from the top of the page.
//
// Two sources say where it goes. An action (a busy command, entering or leaving the demo) remembers the
// control it started from; a region that appears in answer to a control (a confirmation, a review, the
// dialog) is marked with `ref={returnsFocus}` and remembers that control as its opener. Once the action has
// ended and the page has rendered, a focus left on nothing goes, in this order, to the control the action
// started from, to the opener of a region that went away, into a region that appeared, and else to the
// first usable control of the nearest container still shown.

interface Started {
  control: HTMLElement;
  ancestors: HTMLElement[];
}

interface Opened {
  opener: HTMLElement | null;
  ancestors: HTMLElement[];
}

const openers = new Map<HTMLElement, Opened>();
let running = 0;
let started: Started | null = null;
let removed: Opened[] = [];
let appeared: HTMLElement[] = [];
let queued = false;

const FOCUSABLE = 'button, select, input, textarea, a[href], [tabindex]:not([tabindex="-1"])';

function focused(): HTMLElement | null {
  if (typeof document === 'undefined') return null;
  const at = document.activeElement;
  return at instanceof HTMLElement && at !== document.body ? at : null;
}

// Only a keyboard user's focus is carried on: a pointer user points at the next control anyway, and a focus
// ring drawn where they did not look would only distract.
function byKeyboard(el: HTMLElement | null): HTMLElement | null {
  if (!el) return null;
  try {
    return el.matches(':focus-visible') ? el : null;
  } catch {
    return el;
  }
}

function lost(): boolean {
  const at = focused();
  return at === null || !at.isConnected || (at as HTMLButtonElement).disabled === true;
}

function usable(el: HTMLElement | null | undefined): boolean {
  if (!el || !el.isConnected || (el as HTMLButtonElement).disabled === true) return false;
  if (el.closest('[inert], fieldset:disabled')) return false;
  return !el.matches('input[type="hidden"]');
}

function ancestorsOf(el: HTMLElement): HTMLElement[] {
  const up: HTMLElement[] = [];
  for (let at = el.parentElement; at; at = at.parentElement) up.push(at);
  return up;
}

// A control drawn again in a new element (its container was rebuilt) is found by what it says.
function stillThere(el: HTMLElement | null): HTMLElement | null {
  if (!el || usable(el)) return el;
  if (el.isConnected) return null;
  const text = el.textContent;
  const label = el.getAttribute('aria-label');
  for (const like of document.querySelectorAll<HTMLElement>(el.tagName)) {
    if (like.textContent === text && like.getAttribute('aria-label') === label && usable(like)) return like;
  }
  return null;
}

function firstIn(ancestors: HTMLElement[]): HTMLElement | null {
  for (const region of ancestors) {
    if (!region.isConnected) continue;
    const inside = firstInside(region);
    if (inside) return inside;
  }
  return null;
}

function firstInside(region: HTMLElement): HTMLElement | null {
  for (const el of region.querySelectorAll<HTMLElement>(FOCUSABLE)) if (usable(el)) return el;
  return region.hasAttribute('tabindex') && usable(region) ? region : null;
}

function target(): HTMLElement | null {
  const control = stillThere(started?.control ?? null);
  if (control) return control;
  for (const { opener } of removed) {
    const back = stillThere(opener);
    if (back) return back;
  }
  for (const region of appeared) {
    const inside = region.isConnected ? firstInside(region) : null;
    if (inside) return inside;
  }
  return firstIn(started?.ancestors ?? []) ?? firstIn(removed[0]?.ancestors ?? []);
}

// Runs after the render the state change queued: Preact renders in a microtask queued before this one.
function settle() {
  queued = false;
  for (const [region, opened] of openers) {
    if (region.isConnected) continue;
    openers.delete(region);
    removed.unshift(opened);
  }
  if (running > 0) return;
  const keyboard = started !== null || removed.some((r) => r.opener !== null);
  const to = keyboard && lost() ? target() : null;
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
  const control = byKeyboard(focused());
  if (running === 1) started = control ? { control, ancestors: ancestorsOf(control) } : null;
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
  const opener = running > 0 && started ? started.control : byKeyboard(focused());
  openers.set(region, { opener, ancestors: ancestorsOf(region) });
  // Shown by an action, or in the place of a region that just went away.
  if (running > 0 || queued) appeared.push(region);
}

// The stops Tab visits inside `scope`, in order: of a radio group only the checked button (or, with none
// checked, the first) is one.
function tabStops(scope: HTMLElement): HTMLElement[] {
  const stops: HTMLElement[] = [];
  const groups = new Set<string>();
  for (const el of scope.querySelectorAll<HTMLElement>(FOCUSABLE)) {
    if (!usable(el) || el.tabIndex < 0 || el.getClientRects().length === 0) continue;
    if (el instanceof HTMLInputElement && el.type === 'radio' && el.name !== '') {
      const checked = [...scope.querySelectorAll<HTMLInputElement>('input[type="radio"]')].find(
        (r) => r.name === el.name && r.checked,
      );
      if (checked ? checked !== el : groups.has(el.name)) continue;
      groups.add(el.name);
    }
    stops.push(el);
  }
  return stops;
}

// Tab past the last stop of `scope` goes to its first, Shift+Tab before the first to its last, so the
// focus never rests on nothing: for the modal dialog, and for the window, which has no browser around it.
export function cycleTab(e: KeyboardEvent, scope: HTMLElement) {
  // WebKitGTK names Shift+Tab's key "Unidentified" (the toolkit's ISO_Left_Tab); its code still says Tab.
  const tab = e.key === 'Tab' || (e.key === 'Unidentified' && e.code === 'Tab');
  if (!tab || e.altKey || e.ctrlKey || e.metaKey || e.defaultPrevented) return;
  const stops = tabStops(scope);
  if (stops.length === 0) return;
  const at = focused();
  const inside = at !== null && at !== scope && scope.contains(at);
  const first = stops[0];
  const last = stops[stops.length - 1];
  // At the edge, or past it on something Tab does not stop at.
  const edge = e.shiftKey ? first : last;
  const side = e.shiftKey ? Node.DOCUMENT_POSITION_PRECEDING : Node.DOCUMENT_POSITION_FOLLOWING;
  const beyond = at === edge || (at !== null && (edge.compareDocumentPosition(at) & side) !== 0 && !edge.contains(at));
  if (inside && !beyond) return;
  e.preventDefault();
  (e.shiftKey ? last : first).focus();
}
