// Controls that are unavailable while an action runs but keep the keyboard's focus. A disabled control
// drops the focus on the document, and whatever a keyboard user types next goes nowhere; these are only
// marked unavailable (for the eye and for assistive technology) and refuse to be activated.
import type { ReadonlySignal } from '@preact/signals';

export interface Unavailable {
  'aria-disabled'?: 'true';
  onClick: (e: MouseEvent) => void;
}

// Props for a button or a checkbox: `run` happens only while `busy` is not set. Read when the click comes,
// not when the control was drawn, so a press right after an action started is refused too. A refused
// click is cancelled, which leaves a checkbox as it was.
export function unlessBusy(busy: ReadonlySignal<boolean>, run?: () => unknown): Unavailable {
  return {
    'aria-disabled': busy.value ? 'true' : undefined,
    onClick: (e) => {
      if (busy.peek()) {
        e.preventDefault();
        return;
      }
      run?.();
    },
  };
}
