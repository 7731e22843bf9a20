// The account connection dialog. It closes only by its own "×": a sign-in in progress must not be lost to
// a stray click or key.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { Connection } from '../connection';
import { returnsFocus } from '../focus';
import { API_KEY_PREFIX } from '../site';
import { Disclosure } from './disclosure';
import { unlessBusy } from './unavailable';

function Connected({ c }: { c: Connection }) {
  return (
    <div class="dialog-body" ref={returnsFocus}>
      <p>Connected to Tollerwick for Drovane.</p>
      <p class="fine">
        Choose a project and review its destination, current rate and sharing consent before uploading. Automatic sync
        and prepaid balance use require separate opt-in.
      </p>
      <div class="actions">
        <button type="button" class="button secondary" {...unlessBusy(c.working, () => void c.disconnect())}>
          Disconnect this app
        </button>
        {c.desktop && (
          <button type="button" class="button text" onClick={() => void c.manageAccess()}>
            Manage access
          </button>
        )}
      </div>
    </div>
  );
}

function submitText(c: Connection): string {
  if (c.working.value) return 'Connecting…';
  if (c.code.value !== '') return 'Waiting for approval…';
  return c.mode.value === 'signin' ? 'Connect Drovane' : 'Save connection';
}

// One of the two required web-address fields under "Server settings".
function OriginField(props: {
  id: string;
  label: string;
  origin: Connection['apiOrigin'];
  disabled: boolean;
  onInvalid: () => void;
}) {
  return (
    <span class="stack-field">
      <label for={props.id}>{props.label}</label>
      <input
        id={props.id}
        type="url"
        required
        disabled={props.disabled}
        value={props.origin.value}
        onInput={(e) => (props.origin.value = e.currentTarget.value)}
        onInvalid={props.onInvalid}
      />
    </span>
  );
}

function ConnectionForm({ c }: { c: Connection }) {
  const working = c.working.value;
  const shown = c.code.value !== '';
  const [serverOpen, setServerOpen] = useState(false);
  // The browser points at the first field it refuses; a closed disclosure would hide it.
  const reveal = () => setServerOpen(true);
  return (
    <form
      class="dialog-body"
      ref={returnsFocus}
      onSubmit={(e) => {
        e.preventDefault();
        void c.submit();
      }}
    >
      <fieldset class="modes" disabled={shown} aria-disabled={working ? 'true' : undefined}>
        <legend class="visually-hidden">Connection mode</legend>
        <label class="check-row">
          <input
            type="radio"
            name="connection-mode"
            value="signin"
            checked={c.mode.value === 'signin'}
            {...unlessBusy(c.working)}
            onChange={() => (c.mode.value = 'signin')}
          />
          <span>Sign in to Tollerwick</span>
        </label>
        <label class="check-row">
          <input
            type="radio"
            name="connection-mode"
            value="key"
            checked={c.mode.value === 'key'}
            {...unlessBusy(c.working)}
            onChange={() => (c.mode.value = 'key')}
          />
          <span>Tollerwick account API key</span>
        </label>
      </fieldset>
      {c.mode.value === 'key' && (
        <span class="stack-field">
          <label for="connection-key">Tollerwick account API key</label>
          <input
            id="connection-key"
            type="password"
            required
            autocomplete="off"
            spellcheck={false}
            placeholder={`${API_KEY_PREFIX}…`}
            value={c.apiKey.value}
            onInput={(e) => (c.apiKey.value = e.currentTarget.value)}
          />
        </span>
      )}
      <Disclosure label="Server settings" open={serverOpen} onOpenChange={setServerOpen}>
        <OriginField id="connection-api" label="API origin" origin={c.apiOrigin} disabled={shown} onInvalid={reveal} />
        <OriginField
          id="connection-dashboard"
          label="Dashboard origin"
          origin={c.dashboardOrigin}
          disabled={shown}
          onInvalid={reveal}
        />
      </Disclosure>
      {shown && (
        <div class="code-box" ref={returnsFocus}>
          <p>Match this code in your browser</p>
          <p class="code">{c.code.value}</p>
          <button type="button" class="button secondary" {...unlessBusy(c.working, () => void c.disconnect())}>
            Cancel connection
          </button>
        </div>
      )}
      <div class="actions">
        <button type="submit" class="button primary" disabled={shown} {...unlessBusy(c.working)}>
          {submitText(c)}
        </button>
      </div>
    </form>
  );
}

export function ConnectionPanel({ c, visible, onClose }: { c: Connection; visible: boolean; onClose: () => void }) {
  const panel = useRef<HTMLDivElement>(null);
  useEffect(() => () => c.stop(), [c]);
  // Before the dialog is painted, in the task that opened it: after the paint, a key pressed meanwhile would
  // already have moved on inside the dialog, and the focus would be pulled back to its start.
  useLayoutEffect(() => {
    if (!visible) return;
    void c.check();
    panel.current?.focus();
  }, [visible, c]);
  if (!visible) return null;
  return (
    <div class="backdrop" ref={returnsFocus}>
      <div
        ref={panel}
        class="dialog"
        role="dialog"
        aria-modal="true"
        aria-label="Drovane account connection"
        tabIndex={-1}
      >
        <div class="dialog-title">
          <h2>Account connection</h2>
          <button type="button" class="button text" aria-label="Close account connection" onClick={onClose}>
            ×
          </button>
        </div>
        <p class="muted">
          Optional for cloud sharing. Drovane saves its own connection; it does not use Tavik’s credentials. Local
          monitoring needs no account.
        </p>
        {c.checking.value ? (
          <p role="status">Checking this app’s saved connection…</p>
        ) : c.checkFailed.value ? (
          <div class="actions">
            <button type="button" class="button primary" onClick={() => void c.check()}>
              Retry connection check
            </button>
          </div>
        ) : c.connected.value ? (
          <Connected c={c} />
        ) : (
          <ConnectionForm c={c} />
        )}
        {c.message.value !== '' && (
          <p class="fine" role="status">
            {c.message.value}
          </p>
        )}
        {c.error.value !== '' && (
          <p class="dialog-error" role="alert">
            {c.error.value}
          </p>
        )}
      </div>
    </div>
  );
}
