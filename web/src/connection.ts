// The account dialog's state and actions: the one check of the saved connection, sign-in by a code
// approved in the browser (polled until it is approved, fails or expires), an API key, and disconnecting.
import { batch, signal } from '@preact/signals';
import { call, errorText, type DrovaneBridge } from './bridge';
import type { Clock, TimerId } from './clock';
import { actionStarted } from './focus';
import { DASHBOARD_ORIGIN, SERVICE_ORIGIN } from './site';

export const POLL_INTERVAL_MS = 5_000;
export const PREVIEW_SUBMIT = 'Launch Drovane to connect. This is a visual preview.';
export const LOGIN_EXPIRED = 'Login expired. Connect again.';
export const CONNECTED_MESSAGE = 'Connected for this app. Cloud sharing still requires project consent.';
export const REMOVED_MESSAGE = 'Drovane connection removed. Tavik is unchanged.';
export const ENTER_IN_DASHBOARD = 'Open Settings, then Desktop, in the dashboard and enter this code.';
export const APPROVE_IN_BROWSER = 'Approve this code in your browser.';

export type ConnectionMode = 'signin' | 'key';

interface Summary {
  connected?: boolean;
  base?: string;
  dashboard?: string;
}

interface DeviceSignIn {
  code: string;
  expiresIn: number;
  browserOpened: boolean;
}

export type Connection = ReturnType<typeof createConnection>;

export function createConnection(bridge: DrovaneBridge | null, clock: Clock) {
  const desktop = bridge !== null;

  const checking = signal(false);
  const checkFailed = signal(false);
  const connected = signal(false);
  const working = signal(false);
  const error = signal('');
  const mode = signal<ConnectionMode>('signin');
  const apiOrigin = signal(SERVICE_ORIGIN);
  const dashboardOrigin = signal(DASHBOARD_ORIGIN);
  // Lives only here and in the one call that saves it.
  const apiKey = signal('');
  const code = signal('');
  const message = signal('');

  let checked = false;
  let expiry = 0;
  let pollTimer: TimerId | null = null;
  // Raised when a sign-in's polling is cancelled, so an answer already on its way is not applied.
  let pollRun = 0;

  async function check() {
    if (!desktop || checked || checking.value) return;
    batch(() => {
      checking.value = true;
      checkFailed.value = false;
      error.value = '';
    });
    try {
      const summary = await call<Summary>(bridge, 'settings');
      batch(() => {
        connected.value = summary?.connected === true;
        if (connected.value) {
          if (typeof summary.base === 'string') apiOrigin.value = summary.base;
          if (typeof summary.dashboard === 'string') dashboardOrigin.value = summary.dashboard;
        }
      });
      checked = true;
    } catch (err) {
      batch(() => {
        checkFailed.value = true;
        error.value = errorText(err);
      });
    } finally {
      checking.value = false;
    }
  }

  function cancelPoll() {
    pollRun++;
    if (pollTimer !== null) clock.clearTimeout(pollTimer);
    pollTimer = null;
  }

  function schedulePoll() {
    const run = pollRun;
    pollTimer = clock.setTimeout(() => {
      pollTimer = null;
      void poll(run);
    }, POLL_INTERVAL_MS);
  }

  // The message tells the user what to do with the code, so it goes with it.
  function dropCode(text: string) {
    batch(() => {
      code.value = '';
      message.value = '';
      error.value = text;
    });
  }

  async function poll(run: number) {
    if (clock.now() > expiry) {
      dropCode(LOGIN_EXPIRED);
      return;
    }
    let active: unknown;
    try {
      active = await call(bridge!, 'poll_login');
    } catch (err) {
      if (run !== pollRun) return;
      dropCode(errorText(err));
      return;
    }
    if (run !== pollRun) return;
    if (active === true) {
      batch(() => {
        code.value = '';
        connected.value = true;
        message.value = CONNECTED_MESSAGE;
      });
    } else {
      schedulePoll();
    }
  }

  async function submit() {
    if (!desktop) {
      error.value = PREVIEW_SUBMIT;
      return;
    }
    if (working.value || code.value !== '') return;
    const ended = actionStarted();
    batch(() => {
      working.value = true;
      error.value = '';
    });
    try {
      if (mode.value === 'signin') {
        const answer = await call<DeviceSignIn>(bridge, 'begin_login', {
          base: apiOrigin.value,
          dashboard: dashboardOrigin.value,
        });
        expiry = clock.now() + answer.expiresIn * 1_000;
        batch(() => {
          code.value = answer.code;
          message.value = answer.browserOpened === false ? ENTER_IN_DASHBOARD : APPROVE_IN_BROWSER;
        });
        cancelPoll();
        schedulePoll();
      } else {
        await call(bridge, 'save_connection', {
          connection: {
            base: apiOrigin.value,
            dashboard: dashboardOrigin.value,
            mode: 'key',
            token: apiKey.value,
            providerKey: '',
            mcpKey: '',
            model: '',
          },
        });
        batch(() => {
          apiKey.value = '';
          connected.value = true;
          message.value = CONNECTED_MESSAGE;
        });
      }
    } catch (err) {
      error.value = errorText(err);
    } finally {
      working.value = false;
      ended();
    }
  }

  async function disconnect() {
    if (working.value) return;
    cancelPoll();
    const ended = actionStarted();
    batch(() => {
      working.value = true;
      error.value = '';
    });
    try {
      await call(bridge!, 'disconnect');
      batch(() => {
        connected.value = false;
        code.value = '';
        message.value = REMOVED_MESSAGE;
      });
    } catch (err) {
      error.value = errorText(err);
    } finally {
      working.value = false;
      ended();
    }
  }

  async function manageAccess() {
    try {
      await call(bridge!, 'open_dashboard');
    } catch (err) {
      error.value = errorText(err);
    }
  }

  // Closing the dialog leaves a sign-in running; only leaving the page ends it.
  function stop() {
    cancelPoll();
  }

  return {
    desktop,
    checking,
    checkFailed,
    connected,
    working,
    error,
    mode,
    apiOrigin,
    dashboardOrigin,
    apiKey,
    code,
    message,
    check,
    submit,
    disconnect,
    manageAccess,
    stop,
  };
}
