import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { DrovaneApp } from '../src/app';
import type { DrovaneBridge } from '../src/bridge';
import { BROWSER_NOTE } from '../src/components/onboarding';
import { createShell } from '../src/shell';
import { createWorkspace } from '../src/workspace';
import { deferred, event, events, fakeBridge, fakeClock, project, settle, snapshot, state, type Handler } from './support';

let root: HTMLElement | null = null;

afterEach(() => {
  if (root) render(null, root);
  root?.remove();
  root = null;
});

async function mount(bridge: DrovaneBridge | null) {
  const time = fakeClock();
  root = document.createElement('div');
  document.body.append(root);
  const workspace = createWorkspace(bridge, time.clock);
  const shell = createShell(bridge, time.clock);
  await act(async () => {
    render(<DrovaneApp shell={shell} workspace={workspace} />, root!);
  });
  await act(settle);
  return { page: root, workspace, shell, ...time };
}

async function desktop(handlers: Record<string, Handler>) {
  const fake = fakeBridge({ monitor_feed: () => snapshot([]), monitor_cloud_status: () => ({ enabled: false }), ...handlers });
  return { ...fake, ...(await mount(fake.bridge)) };
}

function accessibleName(el: Element): string {
  return (el.getAttribute('aria-label') ?? el.textContent ?? '').trim();
}

function button(page: HTMLElement, name: string): HTMLButtonElement | null {
  return ([...page.querySelectorAll('button')].find((b) => accessibleName(b) === name) as HTMLButtonElement) ?? null;
}

async function click(page: HTMLElement, name: string) {
  const b = button(page, name);
  expect(b, name).not.toBeNull();
  await act(async () => {
    b!.click();
    await settle();
  });
}

function texts(page: HTMLElement, selector: string): string[] {
  return [...page.querySelectorAll(selector)].map((e) => e.textContent ?? '');
}

describe('modes', () => {
  it('in browser preview shows no desktop buttons, calls nothing and arms no timer', async () => {
    const { page, timers } = await mount(null);
    for (const name of ['Hide Drovane', 'Check for updates', 'Downloads and help', 'Choose project folder']) {
      expect(button(page, name), name).toBeNull();
    }
    expect(page.textContent).toContain(BROWSER_NOTE);
    expect(button(page, 'Explore the demo')).not.toBeNull();
    expect(timers.size).toBe(0);
  });

  it('in the desktop shows the frame buttons and hides the window with "×"', async () => {
    const { page, bridge, timers } = await desktop({ monitor_status: () => state([], null) });
    const hide = button(page, 'Hide Drovane')!;
    expect([hide.textContent, hide.title]).toEqual(['×', 'Hide; reopen from the menu bar']);
    expect(page.querySelector('h2')?.textContent).toBe('See the skills. Skip the noise.');
    expect(texts(page, '.onboarding h2')).toEqual(['Your projects. Your machine.']);
    expect(page.textContent).not.toContain(BROWSER_NOTE);
    expect(button(page, 'Account connection')).not.toBeNull();
    expect(timers.size).toBe(2);
    await click(page, 'Hide Drovane');
    expect(bridge.closeWindow).toHaveBeenCalledOnce();
  });

  it('shows the update line as a status only once it has text', async () => {
    const { page } = await desktop({
      monitor_status: () => state([], null),
      check_updates: () => ({ available: false, current: '0.1.0-rc.1', latest: '0.1.0-rc.1' }),
    });
    expect(page.querySelector('.update-line')).toBeNull();
    await click(page, 'Check for updates');
    expect(page.querySelector('.update-line[role="status"]')?.textContent).toBe('Version 0.1.0-rc.1 is current.');
  });
});

describe('demo', () => {
  it('shows the illustrative project and leaves it with "Exit demo"', async () => {
    const { page, calls, advance } = await desktop({ monitor_status: () => state([], null) });
    const before = calls.length;
    await click(page, 'Explore the demo');
    expect(texts(page, '.tile strong')).toEqual(['2', '2', '1']);
    expect(texts(page, '.tile p')).toEqual(['Sessions observed', 'Skill invocations', 'Results reported']);
    expect(texts(page, '.event-skill')).toEqual([
      'Claude session',
      'example:design-review',
      'tollerwick:integration',
      'tollerwick:integration',
      'tollerwick:integration',
      'tollerwick:integration',
    ]);
    expect(page.querySelectorAll('.event.reported')).toHaveLength(2);
    expect(texts(page, '.collection')).toEqual(['Preview']);
    for (const name of ['Add folder', 'Manage skills', 'Review setup']) expect(button(page, name), name).toBeNull();
    expect(page.querySelector('.banner.demo')?.textContent).toContain('Illustrative activity only.');

    const settings = button(page, 'Project settings')!;
    expect(settings.getAttribute('aria-expanded')).toBe('false');
    await click(page, 'Project settings');
    expect(settings.getAttribute('aria-expanded')).toBe('true');
    expect(page.querySelector('[aria-label="Project monitoring settings"]')).not.toBeNull();
    for (const name of ['Remove monitor hooks', 'Export local history', 'Clear history…', 'Forget project…']) {
      expect(button(page, name), name).toBeNull();
    }
    await click(page, 'Pause collection');
    expect(button(page, 'Resume collection')).not.toBeNull();
    expect(page.querySelector('.collection.paused')?.textContent).toBe('Preview');
    await click(page, 'Set up Claude hooks');
    expect(page.querySelector('.banner.notice')?.textContent).toBe('Demo mode does not read or change project settings.');

    await act(() => advance(4_500));
    await click(page, 'Exit demo');
    expect(texts(page, '.onboarding h2')).toEqual(['Your projects. Your machine.']);
    expect(calls.length).toBe(before);
  });
});

describe('project workspace', () => {
  const A = project('a', { path: '/home/u/<img src=x onerror="alert(1)">', name: '<b>alpha</b>' });

  it('marks actions unavailable while busy, refuses them, keeps the focus, and leaves filters, paging and the keep buttons usable', async () => {
    const exporting = deferred();
    const { page, calls } = await desktop({
      monitor_status: () => state([A, project('b')], 'a'),
      monitor_feed: () => snapshot(events(150)),
      monitor_save_export: () => exporting.promise,
    });
    await click(page, 'Project settings');
    await click(page, 'Clear history…');
    button(page, 'Export local history')!.focus();
    await click(page, 'Export local history');
    const unavailable = [
      'Add folder',
      'Manage skills',
      'Project settings',
      'Pause collection',
      'Review hooks',
      'Remove monitor hooks',
      'Additional skills folder',
      'Export local history',
      'Clear history…',
      'Forget project…',
      'Delete local history',
    ];
    for (const name of unavailable) expect(button(page, name)?.getAttribute('aria-disabled'), name).toBe('true');
    // Disabling the pressed control would have dropped the focus on the document.
    expect(document.activeElement).toBe(button(page, 'Export local history'));
    expect(button(page, 'Export local history')?.disabled).toBe(false);
    expect(page.querySelector('.strip select')?.getAttribute('aria-disabled')).toBe('true');
    const before = calls.length;
    for (const name of ['Project settings', 'Manage skills', 'Remove monitor hooks', 'Delete local history', 'Export local history']) {
      await click(page, name);
    }
    expect(calls.slice(before).map(([cmd]) => cmd).filter((cmd) => cmd !== 'monitor_feed' && cmd !== 'monitor_cloud_status')).toEqual([]);
    expect(button(page, 'Project settings')?.getAttribute('aria-expanded')).toBe('true');
    expect(button(page, 'Manage skills')?.getAttribute('aria-expanded')).toBe('false');
    for (const name of ['Keep history', 'Show 100 more records']) {
      expect(button(page, name)?.disabled, name).toBe(false);
      expect(button(page, name)?.hasAttribute('aria-disabled'), name).toBe(false);
    }
    for (const field of page.querySelectorAll('.search input, .search select, .timeline select')) {
      expect((field as HTMLInputElement).disabled).toBe(false);
      expect(field.hasAttribute('aria-disabled')).toBe(false);
    }
    await act(async () => {
      exporting.resolve(false);
      await settle();
    });
    expect(page.querySelectorAll('[aria-disabled]')).toHaveLength(0);
    expect(document.activeElement).toBe(button(page, 'Export local history'));
    expect(button(page, 'Forget project…')?.disabled).toBe(true);
    expect(page.textContent).toContain('Remove monitor hooks before forgetting a project.');
  });

  it('names every form control by its own label', async () => {
    const { page } = await desktop({ monitor_status: () => state([A], 'a') });
    const controls = [...page.querySelectorAll('label[for]')].map((label) => {
      const control = page.querySelector(`#${label.getAttribute('for')}`);
      return [label.textContent?.trim(), control?.tagName.toLowerCase()];
    });
    expect(controls).toEqual([
      ['Project', 'select'],
      ['Find a skill', 'input'],
      ['Session', 'select'],
      ['Filter activity evidence', 'select'],
    ]);
    expect((page.querySelector('#skill-search') as HTMLInputElement).maxLength).toBe(128);
    expect(page.querySelector('[aria-label="Drovane workspace"]')?.tagName).toBe('MAIN');
    expect(page.querySelector('[aria-label="Activity totals"]')).not.toBeNull();
  });

  it('renders backend texts as text, never as markup', async () => {
    const { page } = await desktop({
      monitor_status: () => state([A], 'a'),
      monitor_feed: () => snapshot([event(1, { skill: '<i>x</i>' })]),
    });
    await click(page, 'Project settings');
    expect(page.querySelector('img, b, i')).toBeNull();
    expect(page.querySelector('.panel .mono')?.textContent).toBe(A.path);
    expect(page.querySelector('.strip option')?.textContent).toBe('<b>alpha</b>');
  });

  it('pages through 250 records and labels each entry', async () => {
    const { page } = await desktop({ monitor_status: () => state([A], 'a'), monitor_feed: () => snapshot(events(250)) });
    expect(page.querySelector('ol[aria-label="Recorded drovane"]')?.children).toHaveLength(100);
    await click(page, 'Show 100 more records');
    expect(page.querySelectorAll('ol > li')).toHaveLength(200);
    await click(page, 'Show 100 more records');
    expect(page.querySelectorAll('ol > li')).toHaveLength(250);
    expect(button(page, 'Show 100 more records')).toBeNull();
    expect(page.querySelector('.search .count')?.textContent).toBe('250 matching records');

    const first = page.querySelector('ol > li')!;
    const ms = events(250)[249].received_ms;
    expect(first.querySelector('time')?.getAttribute('datetime')).toBe(new Date(ms).toISOString());
    expect(texts(first as HTMLElement, '.tag')).toEqual(['Observed', 'Session session-']);
    const sessions = texts(page, '.search select option');
    expect(sessions).toEqual(['All sessions', 'session-00-a', 'session-01-a', 'session-02-a']);
  });

  it.each([
    ['all', 'zzz', 'Ready when your agent is'],
    ['observed', 'zzz', 'No matching activity yet'],
  ])('with evidence %s and search %s the empty list says %s', async (evidence, search, heading) => {
    const { page, workspace } = await desktop({ monitor_status: () => state([A], 'a'), monitor_feed: () => snapshot(events(3)) });
    await act(() => {
      workspace.setEvidence(evidence as 'all');
      workspace.setSearch(search);
    });
    expect(texts(page, '.empty h4')).toEqual([heading]);
  });

  it('shows a failed action in the alert banner and the collection notices', async () => {
    const { page } = await desktop({
      monitor_status: () => state([A], 'a'),
      monitor_feed: () => snapshot([], { evicted: 3, retry: { queued: 2, dropped: 1 }, diagnostics: ['RetryUnavailable'] }),
      monitor_uninstall_hooks: () => {
        throw new Error('Settings file changed');
      },
    });
    await click(page, 'Project settings');
    await click(page, 'Remove monitor hooks');
    expect(page.querySelector('[role="alert"]')?.textContent).toBe('Settings file changed');
    expect(texts(page, '.project > [role="status"]')).toEqual([
      '2 events waiting for local storage. 1 events could not be retained in the bounded queue.',
      '3 events were removed to keep local history bounded. This timeline may have gaps.',
    ]);
    const toggle = page.querySelector('.diagnostics > button');
    expect(toggle?.textContent).toBe('Collection diagnostics (1)');
    expect(toggle?.getAttribute('aria-expanded')).toBe('false');
    expect(page.querySelector(`#${CSS.escape(toggle?.getAttribute('aria-controls') ?? '')}`)?.hasAttribute('hidden')).toBe(true);
  });

  it('lists managed skills: a modified one can only be released, after asking', async () => {
    const rows = [
      { digest: 'sha256:1', files: 3, modified: false, name: 'lint', version: '1.2.0' },
      { digest: 'sha256:2', files: 1, modified: true, name: 'deploy', version: null },
    ];
    const { page, named } = await desktop({
      monitor_status: () => state([A], 'a'),
      monitor_skill_packages: () => ({ installed: rows }),
      monitor_skill_package_forget: () => ({ installed: [rows[0]] }),
      monitor_skill_package_preview: () => ({
        action: 'update',
        bytes: 1234567,
        files: ['SKILL.md', 'scripts/'],
        name: 'lint',
        previewId: 'p1',
        sourcePath: '/d/lint',
        targetPath: '/p/.claude/skills/lint',
        version: '1.3.0',
      }),
    });
    const manage = button(page, 'Manage skills')!;
    await click(page, 'Manage skills');
    expect(manage.getAttribute('aria-expanded')).toBe('true');
    expect(texts(page, '.managed .muted')).toEqual([
      '1.2.0 · 3 files · Matches installed package',
      'Version unknown · 1 files · Modified locally; automatic replacement blocked',
    ]);
    expect(button(page, 'Remove deploy')?.disabled).toBe(true);
    expect(button(page, 'Stop managing lint')).toBeNull();
    await click(page, 'Stop managing deploy');
    expect(page.querySelector('[aria-label="Confirm keeping unmanaged files"]')).not.toBeNull();
    await click(page, 'Keep files and stop managing');
    expect(named('monitor_skill_package_forget')).toEqual([['monitor_skill_package_forget', { projectId: 'a', name: 'deploy' }]]);
    expect(texts(page, '.managed strong')).toEqual(['lint']);

    await click(page, 'Choose skill folder');
    expect(page.querySelector('.review h4')?.textContent).toBe('Review update: lint');
    expect(page.querySelector('.review p:not(.mono)')?.textContent).toBe(`2 files · ${(1234567).toLocaleString()} bytes`);
    expect(button(page, 'Confirm update')).not.toBeNull();
    await click(page, 'Cancel');
    expect(page.querySelector('.review')).toBeNull();
  });
});

// Every control a person can act with: buttons, selectors and check boxes (radio buttons among them).
function controlsIn(scope: Element): HTMLElement[] {
  return [...scope.querySelectorAll<HTMLElement>('button, select, input[type="checkbox"], input[type="radio"]')];
}

// The name assistive technology gives a control: its label's text, else its own name.
function controlName(el: HTMLElement): string {
  const label = el.id ? document.querySelector(`label[for="${CSS.escape(el.id)}"]`) : el.closest('label');
  return (label?.textContent ?? accessibleName(el)).replace(/\s+/g, ' ').trim();
}

function marked(el: HTMLElement): boolean {
  return el.getAttribute('aria-disabled') === 'true' || (el as HTMLButtonElement).disabled;
}

// Holds `working` set through `hold`, then looks at every control in `scope`: each one `usable` does not
// name must be marked unavailable and refuse a press (no command, nothing drawn anew), each one it names
// must be left as it was; once the action has ended nothing is marked unavailable any more.
async function expectUnavailableWhile(
  hold: (until: Promise<unknown>) => Promise<unknown>,
  scope: () => Element,
  usable: (el: HTMLElement) => boolean,
  calls: Array<[string, unknown]>,
  alsoWhileHeld: () => Promise<void> = async () => {},
) {
  const held = deferred();
  let running!: Promise<unknown>;
  await act(async () => {
    running = hold(held.promise);
    await settle();
  });
  const all = controlsIn(scope());
  const guarded = all.filter((el) => !usable(el));
  expect(guarded.filter((el) => el.getAttribute('aria-disabled') !== 'true').map(controlName), 'left usable').toEqual([]);
  expect(all.filter((el) => usable(el) && marked(el)).map(controlName), 'marked unavailable').toEqual([]);
  const before = calls.length;
  const drawn = scope().innerHTML;
  for (const el of guarded) {
    await act(async () => {
      el.click();
      await settle();
    });
  }
  expect(calls.slice(before).map(([cmd]) => cmd), 'called while held').toEqual([]);
  expect(scope().innerHTML).toBe(drawn);
  await alsoWhileHeld();
  await act(async () => {
    held.resolve(null);
    await running;
    await settle();
  });
  expect([...scope().querySelectorAll<HTMLElement>('[aria-disabled]')].map(controlName), 'still marked').toEqual([]);
}

describe('the busy rule over every panel', () => {
  const A = project('a');
  const B = project('b', { hooksInstalled: false });
  const rows = [
    { digest: 'sha256:1', files: 3, modified: false, name: 'lint', version: '1.2.0' },
    { digest: 'sha256:2', files: 1, modified: true, name: 'deploy', version: null },
  ];
  const PANELS = [
    'Project monitoring settings',
    'Review Claude hook changes',
    'Project skill packages',
    'Cloud history settings',
    'Confirm clearing local history',
    'Confirm forgetting project',
    'Confirm skill removal',
    'Confirm keeping unmanaged files',
    'Confirm cloud deletion',
  ];
  // Named by the busy rule as staying usable: the filters, paging, the demo's way in and out, the way to
  // the account dialog and the ways back out of a confirmation or a package review. A disclosure only shows
  // or hides text.
  const STAY_USABLE = ['Session', 'Filter activity evidence', 'Show 100 more records', 'Explore the demo', 'Exit demo', 'Connect this app’s account'];
  const WAYS_BACK = ['Keep history', 'Keep project', 'Keep skill', 'Cancel deletion', 'Cancel'];
  const usableWhileBusy = (el: HTMLElement) =>
    el.classList.contains('disclosure-toggle') ||
    STAY_USABLE.includes(controlName(el)) ||
    (el.closest('.confirm, .review') !== null && WAYS_BACK.includes(controlName(el)));

  async function scene(selected: string | null, sharing: boolean) {
    const setup = await desktop({
      monitor_status: () => state(selected === null ? [] : [A, B], selected),
      monitor_feed: () => snapshot(events(150), { diagnostics: ['RetryUnavailable'] }),
      monitor_cloud_status: () => ({ enabled: sharing, gameId: 'g-1', automatic: false, allowBalance: false, lastSync: null }),
      monitor_cloud_games: () => ({ games: [{ gameId: 'g-1', name: 'Harbour Lights' }] }),
      monitor_cloud_quote: () => ({ enabled: true, rateVersion: 'r1', eventUnitsPerRecord: 1000 }),
      monitor_cloud_history: () => ({ events: [event(1)], nextCursor: 'p100' }),
      monitor_hook_preview: () => ({ command: '/usr/bin/drovane --skill-hook', events: ['SessionStart'], settingsPath: '/p/.claude/settings.local.json' }),
      monitor_skill_packages: () => ({ installed: rows }),
      monitor_skill_package_preview: () => ({ action: 'install', bytes: 10, files: ['SKILL.md'], name: 'x', previewId: 'p1', sourcePath: '/d/x', targetPath: '/p/x', version: '1' }),
      monitor_report_preview: () => ({ command: '/usr/bin/drovane --skill-report', inputExample: {} }),
      settings: () => ({ connected: false }),
    });
    const busyRule = (also?: () => Promise<void>) =>
      expectUnavailableWhile((until) => setup.workspace.runBusy(() => until.then(() => {})), () => setup.page.querySelector('main')!, usableWhileBusy, setup.calls, also);
    return { ...setup, busyRule };
  }

  const shownPanels = (page: HTMLElement) => PANELS.filter((label) => page.querySelector(`[aria-label="${label}"]`));

  it('marks every control of the settings, hook, package and cloud panels unavailable but those it names', async () => {
    const { page, workspace, busyRule } = await scene('a', false);
    for (const name of ['Project settings', 'Clear history…', 'Review hooks', 'Manage skills', 'Remove lint', 'Stop managing deploy', 'Choose skill folder', 'Instrument a skill', 'Cloud history', 'Load my games']) {
      await click(page, name);
    }
    await act(async () => {
      void workspace.cloud.chooseGame('g-1');
      await settle();
    });
    await act(async () => {
      (page.querySelector('.check-row:last-of-type input') as HTMLInputElement).click();
      await settle();
    });
    await click(page, 'Delete cloud history…');
    expect(button(page, 'Enable cloud sharing')?.disabled).toBe(false);
    expect(page.querySelector('#cloud-game')).not.toBeNull();
    expect(page.querySelector('.review')).not.toBeNull();
    expect(shownPanels(page)).toEqual(PANELS.filter((p) => p !== 'Confirm forgetting project'));
    // The account dialog keeps a working flag of its own: the workspace's does not reach it.
    await busyRule(async () => {
      await click(page, 'Account connection');
      await act(settle);
      const dialog = page.querySelector('[role="dialog"]')!;
      expect(controlsIn(dialog).length).toBeGreaterThan(2);
      expect(controlsIn(dialog).filter(marked).map(controlName)).toEqual([]);
      await click(page, 'Close account connection');
    });
  });

  it('marks the setup hint, the forget confirmation and shared sharing controls unavailable', async () => {
    const { page, busyRule } = await scene('b', true);
    for (const name of ['Project settings', 'Forget project…', 'Cloud history', 'View cloud history', 'Delete cloud history…']) {
      await click(page, name);
    }
    expect(button(page, 'Review setup')).not.toBeNull();
    expect(button(page, 'Next 100 events')).not.toBeNull();
    expect(shownPanels(page)).toEqual(['Project monitoring settings', 'Cloud history settings', 'Confirm forgetting project', 'Confirm cloud deletion']);
    await busyRule();
  });

  it('marks the onboarding\'s folder choice unavailable and leaves the demo open', async () => {
    const { page, busyRule } = await scene(null, false);
    expect(button(page, 'Choose project folder')).not.toBeNull();
    await busyRule();
  });
});

describe('account dialog', () => {
  const A = project('a');

  it('opens from the header and the cloud panel, names its controls, and closes only by its "×"', async () => {
    const { page, named } = await desktop({
      monitor_status: () => state([A], 'a'),
      settings: () => ({ connected: false }),
    });
    await click(page, 'Account connection');
    const dialog = page.querySelector('[role="dialog"]');
    expect([dialog?.getAttribute('aria-label'), dialog?.getAttribute('aria-modal')]).toEqual(['Drovane account connection', 'true']);
    expect(named('settings')).toHaveLength(1);
    await act(async () => {
      page.querySelector('.backdrop')!.dispatchEvent(new MouseEvent('click', { bubbles: true }));
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      await settle();
    });
    expect(page.querySelector('[role="dialog"]')).not.toBeNull();
    const mode = page.querySelector('fieldset.modes legend');
    expect(mode?.textContent).toBe('Connection mode');
    await click(page, 'Close account connection');
    expect(page.querySelector('[role="dialog"]')).toBeNull();

    await click(page, 'Cloud history');
    await click(page, 'Connect this app’s account');
    expect(page.querySelector('[role="dialog"]')).not.toBeNull();
    // The saved connection was read once; reopening does not read it again.
    expect(named('settings')).toHaveLength(1);
  });

  it('marks its controls unavailable while it works, but its "×", "Manage access" and its disclosure', async () => {
    const { page, shell, handlers, calls } = await desktop({
      monitor_status: () => state([], null),
      settings: () => ({ connected: false }),
      save_connection: () => null,
      begin_login: () => ({ code: 'AB-12', expiresIn: 600, browserOpened: true }),
      poll_login: () => false,
    });
    const c = shell.connection;
    const dialog = () => page.querySelector('[role="dialog"]')!;
    const usable = (el: HTMLElement) =>
      el.classList.contains('disclosure-toggle') || ['Close account connection', 'Manage access'].includes(controlName(el));
    const working = (cmd: string, run: () => Promise<unknown>) => (until: Promise<unknown>) => {
      handlers[cmd] = () => until;
      return run();
    };
    await click(page, 'Account connection');
    await act(settle);
    await act(() => void (c.mode.value = 'key'));
    await act(() => void (c.apiKey.value = 'tvk_live_x'));
    await expectUnavailableWhile(working('save_connection', c.submit), dialog, usable, calls);
    expect(button(page, 'Disconnect this app')).not.toBeNull();
    await expectUnavailableWhile(working('disconnect', c.disconnect), dialog, usable, calls);
    await act(() => void (c.mode.value = 'signin'));
    await click(page, 'Connect Drovane');
    expect(button(page, 'Cancel connection')).not.toBeNull();
    await expectUnavailableWhile(working('disconnect', c.disconnect), dialog, usable, calls);
  });

  it('stops a pending sign-in when the page goes away, not when the dialog closes', async () => {
    const { page, named, advance } = await desktop({
      monitor_status: () => state([], null),
      settings: () => ({ connected: false }),
      begin_login: () => ({ code: 'AB-12', expiresIn: 600, browserOpened: true }),
      poll_login: () => false,
    });
    await click(page, 'Account connection');
    await act(settle);
    await click(page, 'Connect Drovane');
    expect(page.textContent).toContain('AB-12');
    await click(page, 'Close account connection');
    await act(() => advance(10_000));
    expect(named('poll_login')).toHaveLength(2);
    render(null, root!);
    await advance(60_000);
    expect(named('poll_login')).toHaveLength(2);
  });
});
