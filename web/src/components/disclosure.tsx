// A closed-by-default disclosure: a button that says whether the region it names is shown. WebKitGTK gives
// <details> no role, no expanded state and no working action, so a screen reader could neither tell nor
// open it.
import type { ComponentChildren } from 'preact';
import { useId, useState } from 'preact/hooks';

export function Disclosure(props: {
  label: ComponentChildren;
  class?: string;
  // Given when the owner must open it itself (to show a field the browser refused).
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  children: ComponentChildren;
}) {
  const region = useId();
  const [own, setOwn] = useState(false);
  const open = props.open ?? own;
  const set = props.onOpenChange ?? setOwn;
  return (
    <div class={props.class === undefined ? 'disclosure' : `disclosure ${props.class}`}>
      <button
        type="button"
        class="disclosure-toggle"
        aria-expanded={open}
        aria-controls={region}
        onClick={() => set(!open)}
      >
        {props.label}
      </button>
      <div id={region} class="disclosure-region" hidden={!open}>
        {props.children}
      </div>
    </div>
  );
}
