import { describe, expect, it } from 'vitest';
import { totals } from '../src/feed';
import {
  CLEARED,
  createWorkspace,
  DEMO_SETTINGS_NOTICE,
  HOOKS_INSTALLED,
  REFRESH_FAILED,
  START_FAILED,
  type Workspace,
} from '../src/workspace';
import { deferred, event, events, fakeClock, project, settle, snapshot, startWorkspace, state, type Handler } from './support';

const A = project('a');
const B = project('b', { hooksInstalled: false });

function started(handlers: Record<string, Handler> = {}) {
  return startWorkspace([A, B], handlers);
}

describe('start and the feed timer', () => {
  it('reads the status, then the feed, and polls every 1,500 ms', async () => {
    const { w, named, advance, timers } = await started({ monitor_feed: () => snapshot([event(1)], { paused: true }) });
    expect(w.loading.value).toBe(false);
    expect(w.selected.value?.id).toBe('a');
    expect(w.selected.value?.paused).toBe(true);
    expect(w.events.value.map((e) => e.event_id)).toEqual(['e1']);
    expect(named('monitor_feed')).toEqual([['monitor_feed', { projectId: 'a' }]]);
    expect(timers.size).toBe(1);
    await advance(3_000);
    expect(named('monitor_feed')).toHaveLength(3);
    w.stop();
    expect(timers.size).toBe(0);
  });

  it('shows its own text when the status cannot be read, and still arms the timer', async () => {
    const { w, timers, named, advance } = await started({
      monitor_status: () => {
        throw new Error('Could not access private local monitoring data');
      },
    });
    expect(w.error.value).toBe(START_FAILED);
    expect(w.loading.value).toBe(false);
    expect(timers.size).toBe(1);
    await advance(1_500);
    expect(named('monitor_feed')).toEqual([]);
  });

  it('calls nothing and arms no timer in browser preview', async () => {
    const { clock, timers, advance } = fakeClock();
    const w = createWorkspace(null, clock);
    await w.start();
    await w.refreshFeed();
    await advance(60_000);
    expect(timers.size).toBe(0);
    expect(w.loading.value).toBe(false);
    expect(w.desktop).toBe(false);
  });

  it('never runs two refreshes at once; a tick that finds one in flight is skipped', async () => {
    const slow = deferred();
    const { w, named, advance, handlers } = await started();
    handlers.monitor_feed = () => slow.promise;
    await advance(6_000);
    expect(named('monitor_feed')).toHaveLength(2);
    slow.resolve(snapshot([event(7)]));
    await settle();
    expect(w.events.value.map((e) => e.event_id)).toEqual(['e7']);
    handlers.monitor_feed = () => snapshot([]);
    await advance(1_500);
    expect(named('monitor_feed')).toHaveLength(3);
  });

  it('keeps the held events, and what is derived from them, when a poll brings the same ids', async () => {
    let n = 0;
    const { w, advance } = await started({ monitor_feed: () => snapshot(n++ < 2 ? events(3) : events(4)) });
    const held = w.events.value;
    const filtered = w.filtered.value;
    const counts = w.counts.value;
    await advance(1_500);
    expect(w.events.value).toBe(held);
    expect(w.filtered.value).toBe(filtered);
    expect(w.counts.value).toBe(counts);
    await advance(1_500);
    expect(w.events.value).toHaveLength(4);
  });

  it('keeps the previous feed and shows a fixed text when a refresh fails, until the next action', async () => {
    let fail = false;
    const { w, advance } = await started({
      monitor_feed: () => {
        if (fail) throw new Error('database is locked');
        return snapshot(events(2));
      },
      monitor_set_paused: () => state([A, B], 'a'),
    });
    fail = true;
    await advance(1_500);
    expect(w.error.value).toBe(REFRESH_FAILED);
    expect(w.events.value).toHaveLength(2);
    fail = false;
    await advance(1_500);
    expect(w.error.value).toBe(REFRESH_FAILED);
    await w.togglePaused();
    expect(w.error.value).toBe('');
  });

  it('takes the cloud status of each refresh, and a failing status read raises the journal banner', async () => {
    const { w, advance, handlers } = await started();
    expect(w.error.value).toBe('');
    expect(w.cloud.status.value.enabled).toBe(false);
    handlers.monitor_cloud_status = () => ({ enabled: true });
    await advance(1_500);
    expect(w.cloud.status.value.enabled).toBe(true);
    handlers.monitor_cloud_status = () => {
      throw new Error('Project is not approved');
    };
    await advance(1_500);
    expect(w.error.value).toBe(REFRESH_FAILED);
    expect(w.cloud.status.value.enabled).toBe(true);
  });
});

describe('the generation rule', () => {
  it('drops a feed answer that arrives after another project was picked', async () => {
    const late = deferred();
    const { w, handlers, advance } = await started();
    handlers.monitor_feed = (args) => (args!.projectId === 'a' ? late.promise : snapshot([event(9)]));
    await advance(1_500);
    await w.selectProject('b');
    late.resolve(snapshot(events(5)));
    await settle();
    expect(w.selectedId.value).toBe('b');
    expect(w.events.value).toEqual([]);
    await advance(1_500);
    expect(w.events.value.map((e) => e.event_id)).toEqual(['e9']);
  });

  it('drops a failed refresh of a left context without a banner', async () => {
    const late = deferred();
    const { w, handlers, advance } = await started();
    handlers.monitor_feed = (args) => (args!.projectId === 'a' ? late.promise : snapshot([]));
    await advance(1_500);
    await w.selectProject('b');
    late.reject(new Error('gone'));
    await settle();
    expect(w.error.value).toBe('');
  });

  it('keeps the new selection when selecting fails, and shows the failure', async () => {
    const { w } = await started({
      monitor_select_project: () => {
        throw new Error('Project is not approved');
      },
    });
    await w.selectProject('b');
    expect(w.selectedId.value).toBe('b');
    expect(w.error.value).toBe('Project is not approved');
  });

  it('drops every answer once unmounted', async () => {
    const late = deferred();
    const { w, handlers, advance } = await started();
    handlers.monitor_feed = () => late.promise;
    await advance(1_500);
    w.stop();
    late.resolve(snapshot(events(3)));
    await settle();
    expect(w.events.value).toEqual([]);
  });
});

describe('runBusy', () => {
  it('drops an action while another runs, and empties both banners when one starts', async () => {
    const pick = deferred();
    const { w, named } = await started({ monitor_pick_project: () => pick.promise, monitor_uninstall_hooks: () => state([A, B], 'a') });
    w.error.value = 'old error';
    w.notice.value = 'old notice';
    const first = w.addProject();
    expect(w.busy.value).toBe(true);
    expect([w.error.value, w.notice.value]).toEqual(['', '']);
    await w.removeHooks();
    expect(named('monitor_uninstall_hooks')).toEqual([]);
    pick.resolve(state([A, B], 'b'));
    await first;
    expect(w.busy.value).toBe(false);
    expect(w.selectedId.value).toBe('b');
  });

  it('takes every choice of the project selector made while a switch runs: the latest is switched to next', async () => {
    const four = [A, B, project('c'), project('d')] as [typeof A, typeof B, typeof A, typeof A];
    const toB = deferred();
    const { w, named } = await startWorkspace(four, {
      monitor_select_project: async (args) => {
        if (args!.projectId === 'b') await toB.promise;
        return state(four, args!.projectId as string);
      },
    });
    const first = w.selectProject('b');
    expect(w.busy.value).toBe(true);
    // Two more arrow presses while the first switch is still on its way, and a button pressed meanwhile.
    const second = w.selectProject('c');
    const third = w.selectProject('d');
    await w.removeHooks();
    expect(w.selectedId.value).toBe('d');
    toB.resolve(undefined);
    await Promise.all([first, second, third]);
    expect(named('monitor_select_project').map(([, args]) => args!.projectId)).toEqual(['b', 'd']);
    expect(named('monitor_uninstall_hooks')).toEqual([]);
    expect([w.selectedId.value, w.busy.value]).toEqual(['d', false]);
    expect(named('monitor_feed').at(-1)).toEqual(['monitor_feed', { projectId: 'd' }]);
  });

  it.each([
    ['a short text', 'Unsafe file path', 'Unsafe file path'],
    ['exactly 400 units', 'x'.repeat(400), 'x'.repeat(400)],
    ['401 units', 'y'.repeat(401), 'y'.repeat(400)],
    ['astral characters, cut by code units', '😀'.repeat(300), '😀'.repeat(200)],
  ])('shows the failure text of %s cut to 400 UTF-16 units', async (_label, text, shown) => {
    const { w } = await started({
      monitor_uninstall_hooks: () => {
        throw new Error(text);
      },
    });
    await w.removeHooks();
    expect(w.error.value).toBe(shown);
    expect(w.busy.value).toBe(false);
  });
});

describe('a project change', () => {
  it('resets the panels, choices, cloud slots, session filter and pages, and keeps the rest', async () => {
    const { w, named, handlers } = await started();
    handlers.monitor_cloud_status = (args) => (args!.projectId === 'b' ? { enabled: true } : { enabled: false });
    const open = () => {
      w.settingsOpen.value = w.clearConfirm.value = w.forgetConfirm.value = w.packagesOpen.value = true;
      w.cloud.open.value = w.cloud.consent.value = w.cloud.balance.value = w.cloud.deleteConfirm.value = true;
      w.installed.value = [{ name: 's', version: null, files: 1, digest: 'd', modified: false }];
      w.packagePreview.value = { previewId: 'p', action: 'install', name: 's', version: null, sourcePath: '/s', targetPath: '/t', files: [], bytes: 0 };
      w.removalChoice.value = 's';
      w.releaseChoice.value = 's';
      w.reportPreview.value = { command: 'c', inputExample: {} };
      w.cloud.games.value = [{}];
      w.cloud.chosenGame.value = 'g';
      w.cloud.quote.value = {};
      w.cloud.history.value = {};
      w.cloud.status.value = { enabled: true };
      w.evidence.value = 'reported';
      w.search.value = 'find';
      w.session.value = 'sess';
      w.pages.value = 3;
    };
    open();
    await w.selectProject('b');
    await settle();
    expect({
      settings: w.settingsOpen.value,
      clear: w.clearConfirm.value,
      forget: w.forgetConfirm.value,
      packages: w.packagesOpen.value,
      cloud: w.cloud.open.value,
      consent: w.cloud.consent.value,
      balance: w.cloud.balance.value,
      deletion: w.cloud.deleteConfirm.value,
      installed: w.installed.value,
      preview: w.packagePreview.value,
      removal: w.removalChoice.value,
      release: w.releaseChoice.value,
      report: w.reportPreview.value,
      games: w.cloud.games.value,
      game: w.cloud.chosenGame.value,
      quote: w.cloud.quote.value,
      history: w.cloud.history.value,
      session: w.session.value,
      pages: w.pages.value,
    }).toEqual({
      settings: false,
      clear: false,
      forget: false,
      packages: false,
      cloud: false,
      consent: false,
      balance: false,
      deletion: false,
      installed: [],
      preview: null,
      removal: null,
      release: null,
      report: null,
      games: [],
      game: null,
      quote: null,
      history: null,
      session: '',
      pages: 1,
    });
    expect([w.evidence.value, w.search.value]).toEqual(['reported', 'find']);
    expect(named('monitor_cloud_status')).toContainEqual(['monitor_cloud_status', { projectId: 'b' }]);
    expect(w.cloud.status.value.enabled).toBe(true);
  });

  it('changes nothing when the same project comes back in an answer', async () => {
    const { w, handlers } = await started({ monitor_set_paused: () => state([{ ...A, paused: true }, B], 'a') });
    handlers.monitor_cloud_status = () => ({ enabled: true });
    w.settingsOpen.value = true;
    w.pages.value = 2;
    await w.togglePaused();
    expect([w.settingsOpen.value, w.pages.value]).toEqual([true, 2]);
  });
});

describe('paging', () => {
  it('shows 100 more records per click until all 250 are shown, and a new search starts again', async () => {
    const { w } = await started({ monitor_feed: () => snapshot(events(250)) });
    const shown: Array<[number, boolean]> = [];
    for (let i = 0; i < 3; i++) {
      shown.push([w.shown.value.length, w.hasMore.value]);
      if (w.hasMore.value) w.showMore();
    }
    expect(shown).toEqual([
      [100, true],
      [200, true],
      [250, false],
    ]);
    expect(w.shown.value[0].event_id).toBe('e249');
    w.setSearch('integ');
    expect([w.pages.value, w.shown.value.length, w.filtered.value.length]).toEqual([1, 100, 250]);
  });

  it.each([
    ['evidence', (w: Workspace) => w.setEvidence('observed')],
    ['session', (w: Workspace) => w.setSession('x')],
    ['search', (w: Workspace) => w.setSearch('x')],
  ])('a change of the %s filter goes back to the first page', async (_label, change) => {
    const { w } = await started({ monitor_feed: () => snapshot(events(250)) });
    w.showMore();
    change(w);
    expect(w.pages.value).toBe(1);
  });
});

describe('demo', () => {
  it('shows two sessions, two invocations and one result, the newest event 12 s old, and calls nothing', async () => {
    const { w, calls, clock, advance } = await started({ monitor_status: () => state([], null) });
    const before = calls.length;
    w.enterDemo();
    expect(w.selected.value?.name).toBe('Bramblecot Cove');
    expect(totals(w.events.value)).toEqual({ sessions: 2, invocations: 2, results: 1 });
    expect(clock.now() - w.events.value[w.events.value.length - 1].received_ms).toBe(12_000);
    expect(w.skills.value.map((s) => `${s.namespace}:${s.name}`)).toEqual(['tollerwick:integration', 'example:design-review']);
    await advance(4_500);
    await w.togglePaused();
    expect(w.selected.value?.paused).toBe(true);
    await w.reviewHooks();
    expect(w.notice.value).toBe(DEMO_SETTINGS_NOTICE);
    expect(w.hookPreview.value).toBeNull();
    w.exitDemo();
    expect([w.demo.value, w.selected.value, w.projects.value, w.events.value, w.skills.value]).toEqual([false, null, [], [], []]);
    expect(calls.length).toBe(before);
  });

  // The notices of a forgotten project must not show under the demo's illustrative data.
  it.each([
    ['the last project is forgotten, then the demo starts', true],
    ['the demo starts while a project is still selected', false],
  ])('resets diagnostics, evicted and queued counts when %s', async (_, forget) => {
    const notices = { diagnostics: ['broken-skill'], evicted: 1234567, retry: { queued: 12, dropped: 3, replayed: 0, expired: 0 } };
    const { w } = await started({
      monitor_status: () => state([A], 'a'),
      monitor_feed: () => snapshot([event(1)], notices),
      monitor_remove_project: () => state([], null),
    });
    const held = () => [w.diagnostics.value, w.evicted.value, w.retry.value];
    expect(held()).toEqual([['broken-skill'], 1234567, { queued: 12, dropped: 3 }]);
    const empty = [[], 0, { queued: 0, dropped: 0 }];
    if (forget) {
      await w.forgetProject();
      expect(w.selected.value).toBeNull();
      expect(held()).toEqual(empty);
    }
    w.enterDemo();
    expect(held()).toEqual(empty);
    w.exitDemo();
    expect(held()).toEqual(empty);
  });
});

describe('settings actions', () => {
  it('pauses with the opposite flag and applies the answer', async () => {
    let paused = false;
    const { w, named } = await started({
      monitor_set_paused: (args) => {
        paused = args!.paused as boolean;
        return state([{ ...A, paused }, B], 'a');
      },
      monitor_feed: () => snapshot([], { paused }),
    });
    await w.togglePaused();
    expect(named('monitor_set_paused')).toEqual([['monitor_set_paused', { projectId: 'a', paused: true }]]);
    expect(w.selected.value?.paused).toBe(true);
  });

  it('installs the reviewed hooks, drops the review and says so', async () => {
    const preview = { command: '/usr/bin/drovane --skill-hook', events: ['SessionStart', 'SessionEnd'], settingsPath: '/p/.claude/settings.local.json' };
    const { w } = await started({
      monitor_hook_preview: () => preview,
      monitor_install_hooks: () => state([A, { ...B, hooksInstalled: true }], 'b'),
    });
    await w.selectProject('b');
    await w.reviewHooks();
    expect(w.hookPreview.value).toEqual(preview);
    await w.installHooks();
    expect(w.hookPreview.value).toBeNull();
    expect(w.selected.value?.hooksInstalled).toBe(true);
    expect(w.notice.value).toBe('Project hooks installed. Start a new Claude session in this project to collect drovane.');
  });

  // A backend that keeps previews as the monitor does: one per project, used up by the install that finds
  // it, whether that install then succeeds or fails. `fault` fails what the settings file's state fails.
  function hookBackend() {
    const preview = { command: '/usr/bin/drovane --skill-hook', events: ['SessionStart'], settingsPath: '/p/.claude/settings.local.json' };
    const held = new Set<string>();
    const fault = { preview: '', install: '' };
    let installed = false;
    const handlers: Record<string, Handler> = {
      monitor_hook_preview: (args) => {
        held.delete(args!.projectId as string);
        if (fault.preview) throw new Error(fault.preview);
        held.add(args!.projectId as string);
        return preview;
      },
      monitor_install_hooks: (args) => {
        if (!held.delete(args!.projectId as string)) throw new Error("Preview this project's hooks before installing");
        if (fault.install) throw new Error(fault.install);
        installed = true;
        return state([A, { ...B, hooksInstalled: true }], 'b');
      },
    };
    return { preview, fault, handlers, installed: () => installed };
  }

  it.each([
    ['a cause the next preview passes', 'Settings changed after preview; preview again before installing', ''],
    ['a cause the next preview fails too', 'Unsafe file path', 'Unsafe file path'],
  ])('after an install failed by %s, the install works once the cause is mended', async (_case, installFault, previewFault) => {
    const backend = hookBackend();
    const { w, named } = await started(backend.handlers);
    await w.selectProject('b');
    await w.reviewHooks();
    Object.assign(backend.fault, { install: installFault, preview: previewFault });
    await w.installHooks();
    expect(w.error.value).toBe(installFault);
    expect(named('monitor_hook_preview')).toHaveLength(2);
    // Kept only when it could be had again: its button then installs.
    expect(w.hookPreview.value).toEqual(previewFault ? null : backend.preview);

    Object.assign(backend.fault, { install: '', preview: '' });
    if (!w.hookPreview.value) await w.reviewHooks();
    await w.installHooks();
    expect([w.error.value, w.notice.value]).toEqual(['', HOOKS_INSTALLED]);
    expect([backend.installed(), w.selected.value?.hooksInstalled, w.hookPreview.value]).toEqual([true, true, null]);
  });

  it('drops the new preview of a failed install when the user has moved to another project', async () => {
    const backend = hookBackend();
    const again = deferred();
    let previews = 0;
    const { w } = await started({
      ...backend.handlers,
      monitor_hook_preview: (args) => (++previews === 1 ? backend.handlers.monitor_hook_preview(args) : again.promise),
    });
    await w.selectProject('b');
    await w.reviewHooks();
    backend.fault.install = 'Unsafe file path';
    const installing = w.installHooks();
    await settle();
    void w.selectProject('a');
    again.resolve(backend.preview);
    await installing;
    await settle();
    expect([w.selectedId.value, w.hookPreview.value]).toEqual(['a', null]);
  });

  it.each([
    [true, 'Local history exported to the file you selected.'],
    [false, ''],
  ])('exporting answered %s shows notice %j and no error', async (answer, notice) => {
    const { w } = await started({ monitor_save_export: () => answer });
    await w.exportHistory();
    expect([w.notice.value, w.error.value]).toEqual([notice, '']);
  });

  it('clears the history, closes its confirmation and reads the feed again', async () => {
    let cleared = false;
    const { w, named } = await started({
      monitor_feed: () => snapshot(cleared ? [] : events(3)),
      monitor_clear_history: () => {
        cleared = true;
        return null;
      },
    });
    w.clearConfirm.value = true;
    await w.clearHistory();
    expect([w.clearConfirm.value, w.events.value, w.notice.value]).toEqual([false, [], CLEARED]);
    expect(named('monitor_feed')).toHaveLength(2);
  });

  it('forgets a project, leaving the settings panel and dropping the old context', async () => {
    const late = deferred();
    const { w, handlers, advance } = await started({ monitor_remove_project: () => state([B], 'b') });
    handlers.monitor_feed = (args) => (args!.projectId === 'a' ? late.promise : snapshot([]));
    await advance(1_500);
    w.settingsOpen.value = w.forgetConfirm.value = true;
    await w.forgetProject();
    expect([w.selectedId.value, w.settingsOpen.value, w.forgetConfirm.value]).toEqual(['b', false, false]);
    late.resolve(snapshot(events(4)));
    await settle();
    expect(w.events.value).toEqual([]);
  });

  it('keeps the settings panel and its confirmation open when forgetting fails', async () => {
    const { w } = await started({
      monitor_remove_project: () => {
        throw new Error('Remove monitor hooks before forgetting this project');
      },
    });
    w.settingsOpen.value = w.forgetConfirm.value = true;
    await w.forgetProject();
    expect([w.settingsOpen.value, w.forgetConfirm.value, w.error.value]).toEqual([
      true,
      true,
      'Remove monitor hooks before forgetting this project',
    ]);
  });
});

describe('packages', () => {
  const row = { digest: 'sha256:00', files: 2, modified: true, name: 'lint', version: '1.0.0' };

  it('lists on opening, and a failed install keeps the preview on screen', async () => {
    const preview = { action: 'install', bytes: 1234567, files: ['SKILL.md'], name: 'lint', previewId: 'p-1', sourcePath: '/d/lint', targetPath: '/p/.claude/skills/lint', version: null };
    const { w, named } = await started({
      monitor_skill_packages: () => ({ installed: [row] }),
      monitor_skill_package_preview: () => preview,
      monitor_skill_package_install: () => {
        throw new Error('Preview expired or does not match this project');
      },
    });
    await w.togglePackages();
    expect(w.installed.value).toEqual([row]);
    await w.runPackageCommand('monitor_skill_package_preview');
    await w.runPackageCommand('monitor_skill_package_install', { previewId: 'p-1' });
    expect(named('monitor_skill_package_install')).toEqual([['monitor_skill_package_install', { projectId: 'a', previewId: 'p-1' }]]);
    expect(w.packagePreview.value).toEqual(preview);
    expect(w.error.value).toBe('Preview expired or does not match this project');
    await w.togglePackages();
    expect(named('monitor_skill_packages')).toHaveLength(1);
  });

  it('takes the new listing after a removal and drops the preview and the choice', async () => {
    const { w, named } = await started({ monitor_skill_package_remove: () => ({}) });
    w.removalChoice.value = 'lint';
    w.packagePreview.value = { previewId: 'p', action: 'install', name: 's', version: null, sourcePath: '/s', targetPath: '/t', files: [], bytes: 0 };
    w.installed.value = [row];
    await w.runPackageCommand('monitor_skill_package_remove', { name: 'lint' });
    expect([w.installed.value, w.packagePreview.value, w.removalChoice.value]).toEqual([[], null, null]);
    expect(named('monitor_feed')).toHaveLength(2);
  });

  it('drops the release choice at once, before the answer', async () => {
    const answer = deferred();
    const { w } = await started({ monitor_skill_package_forget: () => answer.promise });
    w.releaseChoice.value = 'lint';
    const done = w.releaseSkill('lint');
    expect(w.releaseChoice.value).toBeNull();
    expect(w.busy.value).toBe(true);
    answer.resolve({ installed: [] });
    await done;
    expect(w.busy.value).toBe(false);
  });

  it('drops a preview answered after the workspace left its context', async () => {
    const answer = deferred();
    const { w } = await started({ monitor_skill_package_preview: () => answer.promise });
    const done = w.runPackageCommand('monitor_skill_package_preview');
    await settle();
    w.stop();
    answer.resolve({ previewId: 'late' });
    await done;
    expect(w.packagePreview.value).toBeNull();
  });
});
