import { describe, expect, it } from 'vitest';
import {
  APPROVE_IN_BROWSER,
  CONNECTED_MESSAGE,
  createConnection,
  ENTER_IN_DASHBOARD,
  LOGIN_EXPIRED,
  POLL_INTERVAL_MS,
  PREVIEW_SUBMIT,
  REMOVED_MESSAGE,
} from '../src/connection';
import { DASHBOARD_ORIGIN, SERVICE_ORIGIN } from '../src/site';
import { deferred, fakeBridge, fakeClock, settle, type Handler } from './support';

const SIGNED_OUT = () => ({ connected: false });
const SIGN_IN = { code: '4F2A-91C0', expiresIn: 600, browserOpened: true };

function dialog(handlers: Record<string, Handler> = {}) {
  const fake = fakeBridge({ settings: SIGNED_OUT, begin_login: () => SIGN_IN, poll_login: () => false, ...handlers });
  const time = fakeClock();
  return { ...fake, ...time, c: createConnection(fake.bridge, time.clock) };
}

describe('the saved connection check', () => {
  it('reads the connection once per page load after it succeeded, and takes its origins', async () => {
    const { c, named } = dialog({
      settings: () => ({ connected: true, base: 'https://api.local.test', dashboard: 'https://dash.local.test', mode: 'key', model: '' }),
    });
    expect([c.apiOrigin.value, c.dashboardOrigin.value]).toEqual([SERVICE_ORIGIN, DASHBOARD_ORIGIN]);
    await c.check();
    await c.check();
    expect(named('settings')).toHaveLength(1);
    expect([c.connected.value, c.apiOrigin.value, c.dashboardOrigin.value]).toEqual([
      true,
      'https://api.local.test',
      'https://dash.local.test',
    ]);
  });

  it('after a failure shows the text, counts as not done and reads again on the next opening', async () => {
    let fail = true;
    const { c, named } = dialog({
      settings: () => {
        if (fail) throw new Error('Credential store unavailable');
        return { connected: false };
      },
    });
    await c.check();
    expect([c.checkFailed.value, c.error.value, c.checking.value]).toEqual([true, 'Credential store unavailable', false]);
    fail = false;
    await c.check();
    expect([c.checkFailed.value, c.error.value, c.connected.value]).toEqual([false, '', false]);
    await c.check();
    expect(named('settings')).toHaveLength(2);
  });

  it('never runs two checks at once', async () => {
    const slow = deferred();
    const { c, named } = dialog({ settings: () => slow.promise });
    const first = c.check();
    await c.check();
    expect(c.checking.value).toBe(true);
    slow.resolve({ connected: false });
    await first;
    expect(named('settings')).toHaveLength(1);
  });

  it('in browser preview calls nothing and answers a submit with the preview text', async () => {
    const { clock, timers } = fakeClock();
    const c = createConnection(null, clock);
    await c.check();
    await c.submit();
    expect([c.error.value, c.checking.value, c.connected.value]).toEqual([PREVIEW_SUBMIT, false, false]);
    expect(timers.size).toBe(0);
  });
});

describe('sign-in by code', () => {
  it('polls 5 s after the code and after each negative answer, until approval', async () => {
    const answers = [false, false, true];
    const { c, named, advance, timers } = dialog({ poll_login: () => answers.shift() });
    await c.submit();
    expect(named('begin_login')).toEqual([['begin_login', { base: SERVICE_ORIGIN, dashboard: DASHBOARD_ORIGIN }]]);
    expect([c.code.value, c.message.value, c.working.value]).toEqual([SIGN_IN.code, APPROVE_IN_BROWSER, false]);
    await advance(POLL_INTERVAL_MS - 1);
    expect(named('poll_login')).toHaveLength(0);
    await advance(1);
    expect(named('poll_login')).toHaveLength(1);
    await advance(2 * POLL_INTERVAL_MS);
    expect(named('poll_login')).toHaveLength(3);
    expect([c.code.value, c.connected.value, c.message.value]).toEqual(['', true, CONNECTED_MESSAGE]);
    await advance(60_000);
    expect(named('poll_login')).toHaveLength(3);
    expect(timers.size).toBe(0);
  });

  it('tells the user to enter the code in the dashboard when the browser did not open', async () => {
    const { c } = dialog({ begin_login: () => ({ ...SIGN_IN, browserOpened: false }) });
    await c.submit();
    expect(c.message.value).toBe(ENTER_IN_DASHBOARD);
  });

  it('polls at most until the code expires, and expires without calling', async () => {
    const { c, named, advance, timers } = dialog();
    await c.submit();
    await advance(600_000);
    // Polls at 5 s, 10 s, ... 600 s: the last falls on the expiry itself, which is not past it.
    expect(named('poll_login')).toHaveLength(120);
    expect(c.code.value).toBe(SIGN_IN.code);
    await advance(POLL_INTERVAL_MS);
    expect(named('poll_login')).toHaveLength(120);
    expect([c.code.value, c.error.value, c.connected.value, c.message.value]).toEqual(['', LOGIN_EXPIRED, false, '']);
    expect(timers.size).toBe(0);
  });

  it('never overlaps polls: the next is scheduled only after the answer', async () => {
    const slow = deferred();
    const { c, named, advance, handlers } = dialog({ poll_login: () => slow.promise });
    await c.submit();
    await advance(30_000);
    expect(named('poll_login')).toHaveLength(1);
    handlers.poll_login = () => false;
    slow.resolve(false);
    await settle();
    await advance(POLL_INTERVAL_MS);
    expect(named('poll_login')).toHaveLength(2);
  });

  it('stops at a failing poll with its text', async () => {
    const { c, advance, named } = dialog({
      poll_login: () => {
        throw new Error('Server returned HTTP 500. Check connection, permissions and balance.');
      },
    });
    await c.submit();
    await advance(3 * POLL_INTERVAL_MS);
    expect(named('poll_login')).toHaveLength(1);
    expect([c.code.value, c.error.value, c.message.value]).toEqual(['', 'Server returned HTTP 500. Check connection, permissions and balance.', '']);
  });

  it('is cancelled by "Cancel connection", also while a poll is on its way, and by leaving the page only', async () => {
    const slow = deferred();
    const { c, advance, named, handlers, timers } = dialog({ poll_login: () => slow.promise, disconnect: () => null });
    await c.submit();
    await advance(POLL_INTERVAL_MS);
    await c.disconnect();
    slow.resolve(true);
    await settle();
    expect([c.connected.value, c.code.value, c.message.value]).toEqual([false, '', REMOVED_MESSAGE]);
    expect(timers.size).toBe(0);

    handlers.poll_login = () => false;
    await c.submit();
    c.stop();
    await advance(60_000);
    expect(named('poll_login')).toHaveLength(1);
  });

  it('ignores a submit while a code is shown or while working', async () => {
    const slow = deferred();
    const { c, named, handlers } = dialog({ begin_login: () => slow.promise });
    const first = c.submit();
    await c.submit();
    slow.resolve(SIGN_IN);
    await first;
    handlers.begin_login = () => SIGN_IN;
    await c.submit();
    expect(named('begin_login')).toHaveLength(1);
  });
});

describe('API key', () => {
  it('saves the typed key with the origins, then empties the field; a failed save keeps it', async () => {
    let fail = true;
    const { c, named } = dialog({
      save_connection: () => {
        if (fail) throw new Error('Enter the credentials required for this connection mode');
        return null;
      },
    });
    c.mode.value = 'key';
    c.apiKey.value = 'tvk_live_typed';
    c.apiOrigin.value = 'http://127.0.0.1:8080';
    await c.submit();
    expect([c.apiKey.value, c.connected.value, c.error.value]).toEqual([
      'tvk_live_typed',
      false,
      'Enter the credentials required for this connection mode',
    ]);
    fail = false;
    await c.submit();
    expect(named('save_connection').at(-1)).toEqual([
      'save_connection',
      {
        connection: {
          base: 'http://127.0.0.1:8080',
          dashboard: DASHBOARD_ORIGIN,
          mode: 'key',
          token: 'tvk_live_typed',
          providerKey: '',
          mcpKey: '',
          model: '',
        },
      },
    ]);
    expect([c.apiKey.value, c.connected.value, c.error.value, c.message.value]).toEqual(['', true, '', CONNECTED_MESSAGE]);
  });
});

describe('disconnecting', () => {
  it('removes the connection, or shows the failure and stays connected', async () => {
    let fail = true;
    const { c } = dialog({
      settings: () => ({ connected: true, base: SERVICE_ORIGIN, dashboard: DASHBOARD_ORIGIN }),
      disconnect: () => {
        if (fail) throw new Error('Could not remove credentials');
        return null;
      },
    });
    await c.check();
    await c.disconnect();
    expect([c.connected.value, c.error.value, c.working.value]).toEqual([true, 'Could not remove credentials', false]);
    fail = false;
    await c.disconnect();
    expect([c.connected.value, c.error.value, c.message.value]).toEqual([false, '', REMOVED_MESSAGE]);
  });

  it('shows a failure to open the dashboard', async () => {
    const { c } = dialog({
      open_dashboard: () => {
        throw new Error('Could not open browser');
      },
    });
    await c.manageAccess();
    expect(c.error.value).toBe('Could not open browser');
  });
});
