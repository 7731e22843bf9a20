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

  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const feedOf = (id) => (feeds[id] ??= { events: [], evicted: 0, diagnostics: [], retry: { queued: 0, dropped: 0 } });
  const addProject = (p) => {
    state.projects.push({ hooksInstalled: false, paused: false, pluginRoot: null, ...p });
    feedOf(p.id);
  };
  for (const p of config.projects ?? []) addProject(p);
  for (const [id, events] of Object.entries(config.events ?? {})) feedOf(id).events.push(...events);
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
    monitor_hook_preview: (args) => ({
      command: `'/usr/bin/drovane' --skill-hook '/home/user/.local/share/io.tollerwick.drovane/skill-monitor' '${args.projectId}'`,
      events: [...config.hookEvents],
      settingsPath: `${project(args).path}/.claude/settings.local.json`,
    }),
    monitor_install_hooks: (args) => {
      project(args).hooksInstalled = true;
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
    monitor_cloud_status: (args) => {
      project(args);
      return {
        allowBalance: false,
        automatic: false,
        enabled: false,
        gameId: null,
        lastSync: null,
        needsConsent: false,
        nextAttempt: 0,
        rateVersion: '',
        reason: null,
        remoteProjectId: null,
      };
    },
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
