import { describe, expect, it } from 'vitest';
import { createShell, DOWNLOADS_FALLBACK, RELEASE_UNAVAILABLE, TICK_INTERVAL_MS } from '../src/shell';
import { deferred, fakeBridge, fakeClock, settle, type Handler } from './support';

function shell(handlers: Record<string, Handler> = {}) {
  const fake = fakeBridge(handlers);
  const time = fakeClock();
  return { ...fake, ...time, s: createShell(fake.bridge, time.clock) };
}

describe('cloud tick', () => {
  it('first ticks 30 s after start, skips while one runs, and stops on unmount', async () => {
    const running = deferred();
    const { s, named, advance, timers, handlers } = shell({ monitor_cloud_tick: () => running.promise });
    s.start();
    await advance(TICK_INTERVAL_MS - 1);
    expect(named('monitor_cloud_tick')).toEqual([]);
    await advance(1);
    expect(named('monitor_cloud_tick')).toEqual([['monitor_cloud_tick', undefined]]);
    await advance(2 * TICK_INTERVAL_MS);
    expect(named('monitor_cloud_tick')).toHaveLength(1);
    running.resolve({});
    await settle();
    handlers.monitor_cloud_tick = () => ({});
    await advance(TICK_INTERVAL_MS);
    expect(named('monitor_cloud_tick')).toHaveLength(2);
    s.stop();
    expect(timers.size).toBe(0);
  });

  it('ignores a failing tick', async () => {
    const { s, named, advance } = shell();
    s.start();
    await advance(2 * TICK_INTERVAL_MS);
    expect(named('monitor_cloud_tick')).toHaveLength(2);
    expect(s.updateLine.value).toBe('');
  });

  it('arms nothing and calls nothing in browser preview', async () => {
    const { clock, timers } = fakeClock();
    const s = createShell(null, clock);
    s.start();
    await s.checkUpdates();
    await s.openDownloads();
    expect(timers.size).toBe(0);
    expect(s.updateLine.value).toBe('');
  });
});

describe('update line', () => {
  it.each([
    ['a newer version', () => ({ available: true, current: '0.1.0-rc.1', latest: '0.2.0' }), 'Version 0.2.0 is available on the Drovane download page.'],
    ['the same version', () => ({ available: false, current: '0.1.0-rc.1', latest: '0.1.0-rc.1' }), 'Version 0.1.0-rc.1 is current.'],
    [
      'a failure',
      () => {
        throw new Error('Could not reach the downloads site');
      },
      RELEASE_UNAVAILABLE,
    ],
  ])('reads the check for %s', async (_label, handler, text) => {
    const { s } = shell({ check_updates: handler });
    await s.checkUpdates();
    expect(s.updateLine.value).toBe(text);
  });

  it('names the download page only when opening it fails', async () => {
    const { s, handlers } = shell({ open_downloads: () => null });
    await s.openDownloads();
    expect(s.updateLine.value).toBe('');
    handlers.open_downloads = () => {
      throw new Error('Could not open downloads');
    };
    await s.openDownloads();
    expect(s.updateLine.value).toBe('Visit example.com/drovane/ for downloads and help.');
    expect(DOWNLOADS_FALLBACK).toBe(s.updateLine.value);
  });
});
