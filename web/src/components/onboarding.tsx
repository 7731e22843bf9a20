// What the workspace shows while no project is selected.
import type { Workspace } from '../workspace';
import { unlessBusy } from './unavailable';

export const BROWSER_NOTE = 'Browser preview. Folder selection and collection run in the desktop app.';

function SignalOrbit() {
  return (
    <svg class="orbit" viewBox="0 0 120 120" aria-hidden="true" focusable="false">
      <circle cx="60" cy="60" r="54" class="orbit-outer" />
      <circle cx="60" cy="60" r="36" class="orbit-inner" />
      <circle cx="60" cy="24" r="4" class="orbit-dot" />
      <circle cx="91" cy="78" r="4" class="orbit-dot" />
      <circle cx="29" cy="78" r="4" class="orbit-dot" />
      <text x="60" y="70" text-anchor="middle" class="orbit-mark">
        ↗
      </text>
    </svg>
  );
}

export function OnboardingView({ w }: { w: Workspace }) {
  return (
    <section class="onboarding">
      <SignalOrbit />
      <p class="eyebrow">A SMALL WINDOW INTO THE WORK</p>
      <h2>Your projects. Your machine.</h2>
      <p class="muted">
        Choose a project, review the hooks, then start a Claude session. You’ll see skill invocations and explicit
        results here. Ordinary coding activity stays out.
      </p>
      <div class="actions">
        {w.desktop && (
          <button type="button" class="button primary" {...unlessBusy(w.busy, () => void w.addProject())}>
            Choose project folder
          </button>
        )}
        <button type="button" class="button secondary" onClick={w.enterDemo}>
          Explore the demo
        </button>
      </div>
      <ul class="checks">
        <li>
          <span class="check" aria-hidden="true">✓</span>
          No login needed
        </li>
        <li>
          <span class="check" aria-hidden="true">✓</span>
          No cloud uploads
        </li>
        <li>
          <span class="check" aria-hidden="true">✓</span>
          You choose each folder
        </li>
      </ul>
      {!w.desktop && <p class="fine">{BROWSER_NOTE}</p>}
    </section>
  );
}
