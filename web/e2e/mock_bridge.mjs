// A scripted backend behind a bridge of the shell's shape, injected before the page loads. The page sees
// only the frozen `window.__drovane`; tests steer and inspect the backend through `window.__mock`.

export const HOOK_EVENTS = ['SessionStart', 'PreToolUse', 'PostToolUse', 'PostToolUseFailure', 'SessionEnd'];

// Runs inside the page, so it must not close over anything of this module.
export function installMockBridge(config) {
  const state = { projects: [], selectedProjectId: null };
  const feeds = {};
  const picks = [...(config.picks ?? [])];
  const failures = {};
  const held = {};
  const calls = [];
  // The saved connection and a pending sign-in's approval, as the backend and the service hold them.
  const account = {
    saved: config.connected ? { base: 'https://api.example.com', dashboard: 'https://dashboard.example.com', mode: 'key', token: 'tvk_live_saved' } : null,
    approved: false,
  };
  const games = config.games ?? [
    { gameId: 'g-1', name: 'Harbour Lights' },
    { _id: 'g-2', name: 'Old Mill' },
  ];
  const quote = { enabled: true, eventUnitsPerRecord: 1000, maxBatchEvents: 100, rateVersion: '2026-03', retentionDays: 7, schemaVersion: 1 };
  // A project's skill packages and what the pickers return; the page only shows what these hold.
  const packages = { installed: [], preview: null, report: null, ...(config.packages ?? {}) };
  const clouds = {};
  // Each project's pending hook preview (the settings' edit count it saw), the edits made to its settings
  // file since, and what its settings file refuses with while it is not a readable file.
  const hooks = { previews: new Map(), edits: {}, broken: {} };

  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const feedOf = (id) => (feeds[id] ??= { events: [], evicted: 0, diagnostics: [], retry: { queued: 0, dropped: 0 } });
  const addProject = (p) => {
    state.projects.push({ hooksInstalled: false, paused: false, pluginRoot: null, ...p });
    feedOf(p.id);
  };
  for (const p of config.projects ?? []) addProject(p);
  for (const [id, events] of Object.entries(config.events ?? {})) feedOf(id).events.push(...events);
  for (const [id, notices] of Object.entries(config.notices ?? {})) Object.assign(feedOf(id), copy(notices));
  state.selectedProjectId = config.selectedProjectId ?? null;

  const publicState = () => ({
    projects: state.projects.map((p) => ({
      hooksInstalled: p.hooksInstalled,
      id: p.id,
      name: p.name,
      path: p.path,
      paused: p.paused,
      pluginRoot: p.pluginRoot,
    })),
    selectedProjectId: state.selectedProjectId,
  });
  const cloudOf = (id) =>
    (clouds[id] ??= {
      allowBalance: false,
      automatic: false,
      enabled: false,
      gameId: '',
      lastSync: null,
      needsConsent: false,
      rateVersion: '',
      reason: null,
      acknowledged: [],
      shared: [],
    });
  const cloudStatus = (id) => {
    const c = cloudOf(id);
    return {
      allowBalance: c.allowBalance,
      automatic: c.automatic,
      enabled: c.enabled,
      gameId: c.gameId || null,
      lastSync: c.lastSync,
      needsConsent: c.needsConsent,
      nextAttempt: 0,
      rateVersion: c.rateVersion,
      reason: c.reason,
      remoteProjectId: c.gameId ? `remote-${id}` : null,
    };
  };
  const connection = () => {
    if (!account.saved) throw new Error('Connect your tavik first');
    return account.saved;
  };
  const sharing = (id) => {
    const c = cloudOf(id);
    if (!c.enabled) throw new Error('Cloud sync is disabled; enable it explicitly first');
    connection();
    return c;
  };
  const project = (args) => {
    const p = state.projects.find((q) => q.id === args?.projectId);
    if (!p) throw new Error('Project is not approved');
    return p;
  };

  const commands = {
    monitor_status: () => publicState(),
    monitor_pick_project: () => {
      const next = picks.shift();
      if (next) {
        addProject(next);
        state.selectedProjectId = next.id;
      }
      return publicState();
    },
    monitor_select_project: (args) => {
      state.selectedProjectId = project(args).id;
      return publicState();
    },
    monitor_set_paused: (args) => {
      project(args).paused = args.paused;
      return publicState();
    },
    // As the monitor keeps them: one preview per project, taken by the install that finds it, whether that
    // install then succeeds or fails.
    monitor_hook_preview: (args) => {
      const p = project(args);
      hooks.previews.delete(p.id);
      if (hooks.broken[p.id]) throw new Error(hooks.broken[p.id]);
      hooks.previews.set(p.id, hooks.edits[p.id] ?? 0);
      return {
        command: `'/usr/bin/drovane' --skill-hook '/home/user/.local/share/io.tollerwick.drovane/skill-monitor' '${args.projectId}'`,
        events: [...config.hookEvents],
        settingsPath: `${p.path}/.claude/settings.local.json`,
      };
    },
    monitor_install_hooks: (args) => {
      const p = project(args);
      const seen = hooks.previews.get(p.id);
      if (seen === undefined) throw new Error("Preview this project's hooks before installing");
      hooks.previews.delete(p.id);
      if (hooks.broken[p.id]) throw new Error(hooks.broken[p.id]);
      if (seen !== (hooks.edits[p.id] ?? 0)) throw new Error('Settings changed after preview; preview again before installing');
      p.hooksInstalled = true;
      return publicState();
    },
    monitor_uninstall_hooks: (args) => {
      project(args).hooksInstalled = false;
      return publicState();
    },
    monitor_feed: (args) => {
      const p = project(args);
      const f = feedOf(p.id);
      return {
        diagnostics: [...f.diagnostics],
        events: copy(f.events),
        evicted: f.evicted,
        paused: p.paused,
        plugins: [],
        retry: { dropped: f.retry.dropped, expired: 0, queued: f.retry.queued, replayed: 0 },
        skills: copy(f.skills ?? []),
        summaries: f.events.map(() => 'summary'),
      };
    },
    monitor_pick_plugin_root: (args) => {
      project(args).pluginRoot = config.pluginRoot ?? null;
      return publicState();
    },
    monitor_skill_packages: (args) => (project(args), { installed: copy(packages.installed) }),
    monitor_skill_package_preview: (args) => (project(args), copy(packages.preview)),
    monitor_skill_package_install: (args) => {
      project(args);
      const p = packages.preview;
      if (!p || args.previewId !== p.previewId) throw new Error('Package preview expired');
      packages.installed.push({ digest: 'sha256:0', files: p.files.length, modified: false, name: p.name, version: p.version });
      return { installed: copy(packages.installed) };
    },
    monitor_skill_package_remove: (args) => {
      project(args);
      packages.installed = packages.installed.filter((s) => s.name !== args.name);
      return { installed: copy(packages.installed) };
    },
    monitor_skill_package_forget: (args) => {
      project(args);
      packages.installed = packages.installed.filter((s) => s.name !== args.name);
      return { installed: copy(packages.installed) };
    },
    monitor_report_preview: (args) => (project(args), copy(packages.report)),
    monitor_cloud_status: (args) => cloudStatus(project(args).id),
    monitor_cloud_games: () => (connection(), { games }),
    monitor_cloud_quote: () => (connection(), quote),
    monitor_cloud_enable: (args) => {
      const id = project(args).id;
      connection();
      if (args.rateVersion !== quote.rateVersion) throw new Error('Cloud drovane is not enabled on this server yet');
      Object.assign(cloudOf(id), {
        allowBalance: args.allowBalance,
        automatic: false,
        enabled: true,
        gameId: args.gameId,
        needsConsent: false,
        rateVersion: args.rateVersion,
        reason: null,
      });
      return cloudStatus(id);
    },
    monitor_cloud_disable: (args) => {
      const id = project(args).id;
      Object.assign(cloudOf(id), { enabled: false, reason: null });
      return cloudStatus(id);
    },
    monitor_cloud_set_automatic: (args) => {
      const id = project(args).id;
      const c = cloudOf(id);
      if (args.automatic && (!c.enabled || c.rateVersion === '')) throw new Error('Enable cloud sharing and accept its rate first');
      c.automatic = args.automatic;
      return cloudStatus(id);
    },
    monitor_cloud_sync: (args) => {
      const id = project(args).id;
      const c = sharing(id);
      const waiting = feedOf(id).events.filter((e) => !c.acknowledged.includes(e.event_id));
      const batch = waiting.slice(0, 100);
      c.acknowledged.push(...batch.map((e) => e.event_id));
      c.shared.push(...copy(batch));
      c.lastSync = Date.now();
      return { accepted: batch.length, excluded: 0, pending: waiting.length - batch.length, rejected: 0, status: cloudStatus(id) };
    },
    monitor_cloud_history: (args) => {
      const id = project(args).id;
      const c = sharing(id);
      if (args.cursor !== undefined && !/^p[0-9]+$/.test(args.cursor)) throw new Error('Invalid history cursor');
      const from = args.cursor ? Number(args.cursor.slice(1)) : 0;
      const next = from + 100 < c.shared.length ? `p${from + 100}` : null;
      return { enabled: true, events: c.shared.slice(from, from + 100), nextCursor: next };
    },
    monitor_cloud_delete: (args) => {
      const id = project(args).id;
      connection();
      const c = cloudOf(id);
      const deleted = c.shared.length;
      Object.assign(c, { enabled: false, automatic: false, acknowledged: [], shared: [], reason: 'Cloud history deleted; sync is disabled' });
      return { deleted };
    },
    settings: () =>
      account.saved
        ? { base: account.saved.base, connected: true, dashboard: account.saved.dashboard, mode: account.saved.mode, model: '' }
        : { connected: false },
    begin_login: (args) => {
      account.saved = { base: args.base, dashboard: args.dashboard, mode: 'signin', token: 'tvk_live_device' };
      account.approved = false;
      return { browserOpened: config.browserOpened ?? true, code: '4F2A-91C0', expiresIn: 600 };
    },
    poll_login: () => (connection(), account.approved),
    save_connection: ({ connection: c }) => {
      if (c.mode !== 'key' || !c.token.startsWith('tvk_live_')) throw new Error('Enter the credentials required for this connection mode');
      account.saved = { base: c.base, dashboard: c.dashboard, mode: c.mode, token: c.token };
      return null;
    },
    disconnect: () => {
      if (!account.saved) throw new Error('Could not remove credentials');
      account.saved = null;
      return null;
    },
    open_dashboard: () => (connection(), null),
    monitor_cloud_tick: () => null,
    monitor_save_export: (args) => (project(args), true),
    monitor_clear_history: (args) => {
      feedOf(project(args).id).events = [];
      return null;
    },
    monitor_remove_project: (args) => {
      const p = project(args);
      if (p.hooksInstalled) throw new Error('Remove monitor hooks before forgetting a project.');
      state.projects = state.projects.filter((q) => q !== p);
      delete feeds[p.id];
      if (state.selectedProjectId === p.id) state.selectedProjectId = state.projects[0]?.id ?? null;
      return publicState();
    },
  };

  const answer = (cmd, args) => {
    if (failures[cmd]) {
      const error = failures[cmd];
      delete failures[cmd];
      return { ok: false, error };
    }
    const run = commands[cmd];
    if (!run) return { ok: false, error: `Command ${cmd} not found` };
    try {
      return { ok: true, value: copy(run(args)) ?? null };
    } catch (err) {
      return { ok: false, error: err.message };
    }
  };

  const bridge = Object.freeze({
    invoke(cmd, args) {
      calls.push({ cmd, args: copy(args), at: Date.now() });
      const reply = () => {
        const a = answer(cmd, args);
        window.__mock.answered?.(cmd);
        return a;
      };
      if (held[cmd]) return new Promise((resolve) => held[cmd].push(() => resolve(reply())));
      return Promise.resolve().then(reply);
    },
    closeWindow() {
      calls.push({ cmd: 'closeWindow' });
      return Promise.resolve({ ok: true, value: null });
    },
  });
  Object.defineProperty(window, '__drovane', { value: bridge, writable: false, configurable: false });

  window.__mock = {
    calls,
    record(projectId, events) {
      feedOf(projectId).events.push(...events);
    },
    project: (id) => copy(state.projects.find((p) => p.id === id)),
    // The user edits a project's settings file, or makes it unreadable with `error` (null mends it).
    editSettings(projectId) {
      hooks.edits[projectId] = (hooks.edits[projectId] ?? 0) + 1;
    },
    breakSettings(projectId, error) {
      if (error === null) delete hooks.broken[projectId];
      else hooks.broken[projectId] = error;
    },
    failNext(cmd, error) {
      failures[cmd] = error;
    },
    // Keeps answers of `cmd` back until `release`, to look at the page while a call is in flight.
    hold(cmd) {
      held[cmd] = [];
    },
    release(cmd) {
      const waiting = held[cmd] ?? [];
      delete held[cmd];
      for (const go of waiting) go();
    },
    count: (cmd) => calls.filter((c) => c.cmd === cmd).length,
    // Replaces a project's whole feed in the page, for feeds too large to send over one by one.
    fill(projectId, events) {
      feedOf(projectId).events = events;
    },
    // The user approves the pending sign-in in the browser.
    approve() {
      account.approved = true;
    },
    connection: () => copy(account.saved),
    cloud: (id) => copy(cloudOf(id)),
    // Set by a benchmark: called as each answer is handed to the page.
    answered: null,
  };
}

// Events as the feed composes them: keys, and those of the activity, in ascending order.
let serial = 0;
const hex = (n) => n.toString(16).padStart(64, '0');
export function event({ session, skill = null, type = 'invoked', evidence = 'observed', at, ...data }) {
  serial += 1;
  return {
    activity: { type, ...data },
    event_id: hex(serial),
    evidence,
    invocation_id: skill ? hex(0x10000 + serial) : null,
    project_id: hex(0x20000),
    received_ms: at,
    schema_version: 1,
    session_id: session,
    skill,
    source_version: 'drovane-hook-1',
  };
}
