import { describe, expect, it } from 'vitest';
import { canEnable, cloudErrorText, gameValue, syncNotice } from '../src/cloud';
import type { Quote } from '../src/types';
import { deferred, project, settle, startWorkspace, type Handler } from './support';

const PRICING = 'Cloud pricing changed. Choose the game again to review the current rate before syncing.';

describe('cloudErrorText', () => {
  it.each([
    ['Server returned HTTP 401. Check connection, permissions and balance.', 'Your account connection expired. Reconnect in Account connection and review cloud sharing again.'],
    ['Server returned HTTP 402. Check connection, permissions and balance.', 'Sync could not use your allowance or prepaid balance. Review Billing in Tollerwick; local collection is unaffected.'],
    ['Server returned HTTP 403. Check connection, permissions and balance.', 'This account no longer has access. Reconnect or choose a game you can access.'],
    ['Server returned HTTP 404. Check connection, permissions and balance.', 'The destination game is unavailable. Review your account and game selection.'],
    ['Server returned HTTP 409. Check connection, permissions and balance.', PRICING],
    ['Server returned HTTP 429. Check connection, permissions and balance.', 'Sync reached a usage limit. Automatic sync will retry with backoff; local collection continues.'],
    ['Server returned HTTP 503. Check connection, permissions and balance.', 'Cloud skill history is unavailable on this server. Your local records are kept.'],
    // Another status, none at all, or a status that is not three digits: the backend's text stands.
    ['Server returned HTTP 500. Check connection, permissions and balance.', 'Server returned HTTP 500. Check connection, permissions and balance.'],
    ['Connection failed. The request may have run; do not resend a paid request blindly.', 'Connection failed. The request may have run; do not resend a paid request blindly.'],
    ['HTTP 40 is short', 'HTTP 40 is short'],
    ['http 409 in lower case', 'http 409 in lower case'],
    // The first status named decides, even when a later one would be mapped.
    ['HTTP 500 after HTTP 409', 'HTTP 500 after HTTP 409'],
    ['HTTP 409 after HTTP 500', PRICING],
    ['HTTP 4091 reads as 409', PRICING],
  ])('%s', (text, shown) => {
    expect(cloudErrorText(text)).toBe(shown);
  });
});

describe('a game entry', () => {
  it.each([
    [{ gameId: 'g1', id: 'i1', _id: 'u1' }, 'g1'],
    [{ id: 'i1', _id: 'u1' }, 'i1'],
    [{ _id: 'u1' }, 'u1'],
    [{ gameId: '', id: 'i1' }, 'i1'],
    [{ gameId: null, _id: 'u1' }, 'u1'],
    [{ id: 42 }, '42'],
    [{ name: 'no id' }, null],
  ])('%j is chosen as %j', (game, value) => {
    expect(gameValue(game)).toBe(value);
  });
});

describe('the sync notice', () => {
  const status = { enabled: true };
  it.each([
    [{ accepted: 100, rejected: 0, pending: 150, excluded: 2, status }, false, '100 accepted · 0 rejected · 150 pending · 2 outside the upload time window. Sync again to send another batch.'],
    [{ accepted: 60, rejected: 40, pending: 0, excluded: 0, status }, false, '60 accepted · 40 rejected · 0 pending · 0 outside the upload time window. No events pending.'],
    [{ accepted: 0, rejected: 0, pending: 0, status }, false, '0 accepted · 0 rejected · 0 pending · 0 outside the upload time window. No events pending.'],
    [{ accepted: 3, rejected: 0, pending: 1, excluded: 0, status }, true, '3 accepted · 0 rejected · 1 pending · 0 outside the upload time window. Sync again to send another batch. View cloud history to see the latest shared events.'],
  ])('%j (history shown: %s)', (result, hadHistory, text) => {
    expect(syncNotice(result, hadHistory)).toBe(text);
  });
});

describe('enabling sharing', () => {
  const open: Quote = { enabled: true, rateVersion: 'r1', eventUnitsPerRecord: 1000 };
  it.each([
    [false, true, 'g', open, true],
    [true, true, 'g', open, false],
    [false, false, 'g', open, false],
    [false, true, null, open, false],
    [false, true, 'g', null, false],
    [false, true, 'g', { ...open, enabled: false }, false],
    [false, true, 'g', { ...open, enabled: 'true' }, false],
  ])('busy %s, consent %s, game %s, quote %j: %s', (busy, consent, game, quote, can) => {
    expect(canEnable(busy, consent, game, quote)).toBe(can);
  });
});

const A = project('a');
const B = project('b');
const OFF = { enabled: false, gameId: null, needsConsent: false, reason: null };
const ON = { enabled: true, automatic: false, allowBalance: false, gameId: 'g1', lastSync: null, needsConsent: false, reason: null };
const QUOTE = { enabled: true, rateVersion: 'rate-7', eventUnitsPerRecord: 1000 };

function started(handlers: Record<string, Handler> = {}) {
  return startWorkspace([A, B], {
    monitor_cloud_status: () => OFF,
    monitor_cloud_games: () => ({ games: [{ gameId: 'g1', name: 'One' }, { _id: 'g2', name: 'Two' }] }),
    monitor_cloud_quote: () => QUOTE,
    ...handlers,
  });
}

// Opens the panel, loads the games, chooses one and consents: ready to enable.
async function readyToEnable(w: Awaited<ReturnType<typeof started>>['w']) {
  await w.cloud.toggle();
  await w.cloud.loadGames();
  await w.cloud.chooseGame('g1');
  w.cloud.consent.value = true;
}

describe('the cloud panel', () => {
  it('goes from games to consent to sharing, unchecking consent after every success', async () => {
    const { w, named } = await started({ monitor_cloud_enable: () => ON });
    await readyToEnable(w);
    expect(w.cloud.games.value.map(gameValue)).toEqual(['g1', 'g2']);
    expect(w.cloud.quote.value).toEqual(QUOTE);
    w.cloud.balance.value = true;
    await w.cloud.enable();
    expect(named('monitor_cloud_enable')).toEqual([
      ['monitor_cloud_enable', { projectId: 'a', gameId: 'g1', rateVersion: 'rate-7', allowBalance: true }],
    ]);
    expect(w.cloud.status.value).toEqual(ON);
    expect(w.cloud.consent.value).toBe(false);
    expect(w.error.value).toBe('');
  });

  it('drops the quote and the consent when another game is chosen, and a quote for a game no longer chosen', async () => {
    const slow = deferred();
    const { w, handlers } = await started();
    await readyToEnable(w);
    handlers.monitor_cloud_quote = (args) => (args!.gameId === 'g2' ? slow.promise : QUOTE);
    const pending = w.cloud.chooseGame('g2');
    expect([w.cloud.quote.value, w.cloud.consent.value, w.cloud.chosenGame.value]).toEqual([null, false, 'g2']);
    // The user picks "Choose a game" while the quote is on its way.
    await w.cloud.chooseGame('');
    slow.resolve({ ...QUOTE, rateVersion: 'late' });
    await pending;
    expect([w.cloud.quote.value, w.cloud.chosenGame.value]).toEqual([null, null]);
  });

  it('quotes the latest game chosen while a quote was on its way', async () => {
    const slow = deferred();
    const { w, handlers, named } = await started();
    await readyToEnable(w);
    handlers.monitor_cloud_quote = (args) => (args!.gameId === 'g2' ? slow.promise : { ...QUOTE, rateVersion: `for-${args!.gameId}` });
    const pending = w.cloud.chooseGame('g2');
    const next = w.cloud.chooseGame('g3');
    const last = w.cloud.chooseGame('g1');
    slow.resolve({ ...QUOTE, rateVersion: 'late' });
    await Promise.all([pending, next, last]);
    expect(named('monitor_cloud_quote').map(([, args]) => args!.gameId)).toEqual(['g1', 'g2', 'g1']);
    expect([w.cloud.chosenGame.value, w.cloud.quote.value?.rateVersion]).toEqual(['g1', 'for-g1']);
  });

  it('maps a failed cloud command, takes the status read after it, and clears the choice when consent is needed', async () => {
    let status: object = OFF;
    const { w, handlers } = await started({ monitor_cloud_status: () => status });
    await readyToEnable(w);
    handlers.monitor_cloud_enable = () => {
      status = { ...OFF, needsConsent: true, reason: 'Cloud access or pricing changed. Review the destination and consent again' };
      throw new Error('Server returned HTTP 409. Check connection, permissions and balance.');
    };
    await w.cloud.enable();
    expect(w.error.value).toBe(PRICING);
    expect(w.cloud.status.value.needsConsent).toBe(true);
    expect([w.cloud.chosenGame.value, w.cloud.quote.value, w.cloud.consent.value]).toEqual([null, null, false]);
  });

  it('keeps the choice after a failure that leaves consent in place, and shows an unmapped text unchanged', async () => {
    const { w, handlers } = await started();
    await readyToEnable(w);
    handlers.monitor_cloud_enable = () => {
      throw new Error('Cloud drovane is not enabled on this server yet');
    };
    await w.cloud.enable();
    expect(w.error.value).toBe('Cloud drovane is not enabled on this server yet');
    expect([w.cloud.chosenGame.value, w.cloud.quote.value, w.cloud.consent.value]).toEqual(['g1', QUOTE, true]);
  });

  it('uses a status with sharing off when the status read after a failure fails too', async () => {
    const { w, handlers } = await started({ monitor_cloud_status: () => ON });
    await w.cloud.toggle();
    handlers.monitor_cloud_sync = () => {
      throw new Error('Server returned HTTP 503. Check connection, permissions and balance.');
    };
    handlers.monitor_cloud_status = () => {
      throw new Error('Could not access private local monitoring data');
    };
    await w.cloud.sync();
    expect(w.cloud.status.value.enabled).toBe(false);
    expect(w.error.value).toBe('Cloud skill history is unavailable on this server. Your local records are kept.');
  });

  it('drops a sync history page and says so, pages through history and deletes', async () => {
    const page1 = { enabled: true, events: [], nextCursor: 'c2' };
    const page2 = { enabled: true, events: [], nextCursor: null };
    let status: object = ON;
    const { w, named } = await started({
      monitor_cloud_status: () => status,
      monitor_cloud_history: (args) => (args!.cursor === 'c2' ? page2 : page1),
      monitor_cloud_sync: () => ({ accepted: 1, rejected: 0, pending: 0, excluded: 0, status: ON }),
      monitor_cloud_delete: () => {
        status = { ...ON, enabled: false, reason: 'Cloud history deleted; sync is disabled' };
        return { deleted: 42 };
      },
    });
    await w.cloud.toggle();
    expect(w.cloud.chosenGame.value).toBe('g1');
    await w.cloud.viewHistory();
    expect(w.cloud.history.value).toEqual(page1);
    await w.cloud.nextHistory('c2');
    expect(w.cloud.history.value).toEqual(page2);
    expect(named('monitor_cloud_history').map(([, a]) => a)).toEqual([{ projectId: 'a' }, { projectId: 'a', cursor: 'c2' }]);
    await w.cloud.sync();
    expect(w.cloud.history.value).toBeNull();
    expect(w.notice.value).toContain(' View cloud history to see the latest shared events.');
    await w.cloud.viewHistory();
    w.cloud.deleteConfirm.value = true;
    await w.cloud.deleteHistory();
    expect([w.cloud.history.value, w.cloud.deleteConfirm.value]).toEqual([null, false]);
    expect(w.cloud.status.value.reason).toBe('Cloud history deleted; sync is disabled');
    expect(w.notice.value).toBe('42 cloud events deleted. Sync is disabled.');
  });

  it.each([
    ['monitor_cloud_sync', 'answer'],
    ['monitor_cloud_sync', 'failure'],
    ['monitor_cloud_history', 'answer'],
    ['monitor_cloud_games', 'failure'],
    ['monitor_cloud_quote', 'failure'],
  ])('drops a late %s %s once another project is selected', async (cmd, outcome) => {
    const late = deferred();
    const { w, handlers } = await started({ monitor_cloud_status: () => ON });
    await w.cloud.toggle();
    handlers[cmd] = () => late.promise;
    const running =
      cmd === 'monitor_cloud_games'
        ? w.cloud.loadGames()
        : cmd === 'monitor_cloud_quote'
          ? w.cloud.chooseGame('g2')
          : cmd === 'monitor_cloud_sync'
            ? w.cloud.sync()
            : w.cloud.viewHistory();
    handlers.monitor_cloud_status = () => OFF;
    // Chosen while the call runs: the switch reaches the backend once the call has ended.
    const switching = w.selectProject('b');
    if (outcome === 'answer') late.resolve({ accepted: 5, rejected: 0, pending: 0, status: ON, events: [], nextCursor: null });
    else late.reject(new Error('Server returned HTTP 401. Check connection, permissions and balance.'));
    await running;
    await switching;
    await settle();
    expect(w.selectedId.value).toBe('b');
    expect([w.error.value, w.notice.value]).toEqual(['', '']);
    expect([w.cloud.status.value.enabled, w.cloud.history.value, w.cloud.open.value]).toEqual([false, null, false]);
  });

  it('takes the status on opening and chooses its game only while sharing is on', async () => {
    const { w, handlers } = await started({ monitor_cloud_status: () => ({ ...ON, enabled: false }) });
    await w.cloud.toggle();
    expect(w.cloud.chosenGame.value).toBeNull();
    await w.cloud.toggle();
    handlers.monitor_cloud_status = () => ON;
    await w.cloud.toggle();
    expect([w.cloud.open.value, w.cloud.chosenGame.value]).toEqual([true, 'g1']);
  });
});
