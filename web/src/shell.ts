// The frame's own state: the update line, the account dialog with its flag, and the cloud tick that syncs
// due projects in the background.
import { signal } from '@preact/signals';
import { call, type DrovaneBridge } from './bridge';
import type { Clock, TimerId } from './clock';
import { createConnection } from './connection';
import { DOWNLOAD_PAGE_TEXT } from './site';

export const TICK_INTERVAL_MS = 30_000;
export const RELEASE_UNAVAILABLE = 'Release information is unavailable. Check the Drovane download page.';
export const DOWNLOADS_FALLBACK = `Visit ${DOWNLOAD_PAGE_TEXT} for downloads and help.`;

interface UpdateAnswer {
  current: string;
  latest: string;
  available: boolean;
}

export function updateText(answer: UpdateAnswer): string {
  return answer.available
    ? `Version ${answer.latest} is available on the Drovane download page.`
    : `Version ${answer.current} is current.`;
}

export type Shell = ReturnType<typeof createShell>;

export function createShell(bridge: DrovaneBridge | null, clock: Clock) {
  const desktop = bridge !== null;
  const updateLine = signal('');
  const dialogOpen = signal(false);
  const connection = createConnection(bridge, clock);

  let timer: TimerId | null = null;
  let ticking = false;

  async function tick() {
    if (ticking) return;
    ticking = true;
    try {
      await call(bridge!, 'monitor_cloud_tick');
    } catch {
      // The tick retries on its own schedule; nothing on the page depends on it.
    } finally {
      ticking = false;
    }
  }

  function start() {
    if (!desktop || timer !== null) return;
    timer = clock.setInterval(() => void tick(), TICK_INTERVAL_MS);
  }

  function stop() {
    if (timer !== null) clock.clearInterval(timer);
    timer = null;
  }

  function openDialog() {
    dialogOpen.value = true;
  }

  function closeDialog() {
    dialogOpen.value = false;
  }

  async function checkUpdates() {
    if (!desktop) return;
    try {
      updateLine.value = updateText(await call<UpdateAnswer>(bridge, 'check_updates'));
    } catch {
      updateLine.value = RELEASE_UNAVAILABLE;
    }
  }

  async function openDownloads() {
    if (!desktop) return;
    try {
      await call(bridge, 'open_downloads');
    } catch {
      updateLine.value = DOWNLOADS_FALLBACK;
    }
  }

  async function hideWindow() {
    try {
      await bridge?.closeWindow();
    } catch {
      // The window stays; there is nothing the page could do instead.
    }
  }

  return {
    desktop,
    updateLine,
    dialogOpen,
    connection,
    start,
    stop,
    openDialog,
    closeDialog,
    checkUpdates,
    openDownloads,
    hideWindow,
  };
}
