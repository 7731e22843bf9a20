// The workspace's state and actions: projects, the live feed, the panels, and the rules that keep one
// user action at a time and drop answers that belong to a project context the user has left.
import { batch, computed, signal } from '@preact/signals';
import { call, errorText, type CommandArgs, type DrovaneBridge } from './bridge';
import type { Clock, TimerId } from './clock';
import { createCloud } from './cloud';
import { DEMO_PROJECT_ID, demoEvents, demoProject, demoSkills } from './demo';
import { actionStarted } from './focus';
import { filterEvents, keepIfSame, matchEvents, PAGE_SIZE, survey } from './feed';
import type {
  CloudStatus,
  EvidenceFilter,
  FeedEvent,
  HookPreview,
  InstalledSkill,
  PackagePreview,
  Project,
  PublicState,
  ReportPreview,
  Skill,
} from './types';

interface FeedSnapshot {
  events?: FeedEvent[];
  skills?: Skill[];
  diagnostics?: string[];
  evicted?: number;
  retry?: { queued?: number; dropped?: number };
  paused?: boolean;
}

export const START_FAILED = 'Local monitoring could not initialize. Your existing local records are kept.';
export const REFRESH_FAILED = 'Could not read the local activity journal. Try refreshing.';
export const DEMO_SETTINGS_NOTICE = 'Demo mode does not read or change project settings.';
export const HOOKS_REMOVED = 'Monitor hooks removed. Unrelated settings were preserved.';
export const HOOKS_INSTALLED = 'Project hooks installed. Start a new Claude session in this project to collect drovane.';
export const EXPORTED = 'Local history exported to the file you selected.';
export const CLEARED = 'Local history and queued events cleared. Collection settings were kept.';

export const FEED_INTERVAL_MS = 1_500;
export const ERROR_LIMIT = 400;

// Cut by UTF-16 code units, as the page measures the banner's text.
export function cutError(text: string): string {
  return text.length > ERROR_LIMIT ? text.slice(0, ERROR_LIMIT) : text;
}

// A poll that brings what is held keeps the held value, so nothing that reads it renders again.
function keepSame<T>(held: T, next: T): T {
  return JSON.stringify(held) === JSON.stringify(next) ? held : next;
}

export type Workspace = ReturnType<typeof createWorkspace>;

export function createWorkspace(bridge: DrovaneBridge | null, clock: Clock) {
  const desktop = bridge !== null;

  const projects = signal<Project[]>([]);
  const selectedId = signal<string | null>(null);
  const events = signal<FeedEvent[]>([]);
  const skills = signal<Skill[]>([]);
  const diagnostics = signal<string[]>([]);
  const evicted = signal(0);
  const retry = signal({ queued: 0, dropped: 0 });

  const loading = signal(true);
  const busy = signal(false);
  const demo = signal(false);
  const error = signal('');
  const notice = signal('');

  const evidence = signal<EvidenceFilter>('all');
  const search = signal('');
  const session = signal('');
  const pages = signal(1);

  const settingsOpen = signal(false);
  const clearConfirm = signal(false);
  const forgetConfirm = signal(false);
  const hookPreview = signal<HookPreview | null>(null);
  const packagesOpen = signal(false);
  const installed = signal<InstalledSkill[]>([]);
  const packagePreview = signal<PackagePreview | null>(null);
  const removalChoice = signal<string | null>(null);
  const releaseChoice = signal<string | null>(null);
  const reportPreview = signal<ReportPreview | null>(null);

  let generation = 0;
  // The latest choice of each selector made while an action ran, run once it has ended.
  const waiting = new Map<string, { action: () => Promise<void> | void; done: () => void }>();
  let refreshing = false;
  let unmounted = false;
  let timer: TimerId | null = null;

  const cloud = createCloud({ invoke, runBusy, runLatest, context, mounted: () => !unmounted, selectedId, notice });

  const selected = computed(() => projects.value.find((p) => p.id === selectedId.value) ?? null);
  const filter = computed(() => ({ evidence: evidence.value, search: search.value, session: session.value }));
  // The page reads only the shown rows and the count; the whole list is built only for a reader that asks.
  const filtered = computed(() => filterEvents(events.value, filter.value));
  const matches = computed(() => matchEvents(events.value, filter.value, PAGE_SIZE * pages.value));
  const shown = computed(() => matches.value.shown);
  const matchCount = computed(() => matches.value.count);
  const hasMore = computed(() => matchCount.value > shown.value.length);
  const surveyed = computed(() => survey(events.value));
  const sessions = computed(() => surveyed.value.sessions);
  const counts = computed(() => surveyed.value.totals);

  function invoke<T>(cmd: string, args?: CommandArgs): Promise<T> {
    return call<T>(bridge!, cmd, args);
  }

  // Taken when a call starts; an answer is applied only while its context still holds.
  function context() {
    const id = selectedId.value;
    const gen = generation;
    return () => !unmounted && generation === gen && selectedId.value === id;
  }

  function raiseGeneration() {
    generation++;
  }

  function select(id: string | null) {
    if (selectedId.value === id) return;
    batch(() => {
      selectedId.value = id;
      if (id === null) resetNotices();
      settingsOpen.value = false;
      clearConfirm.value = false;
      forgetConfirm.value = false;
      packagesOpen.value = false;
      installed.value = [];
      packagePreview.value = null;
      removalChoice.value = null;
      releaseChoice.value = null;
      reportPreview.value = null;
      cloud.reset();
      session.value = '';
      pages.value = 1;
    });
    if (desktop && !demo.value && id !== null) void cloud.loadStatus(id);
  }

  function applyState(state: PublicState | null) {
    batch(() => {
      projects.value = state?.projects ?? [];
      select(state?.selectedProjectId ?? null);
    });
  }

  function emptyFeed(withDiagnostics = false) {
    batch(() => {
      events.value = [];
      skills.value = [];
      if (withDiagnostics) diagnostics.value = [];
    });
  }

  function applyFeed(snapshot: FeedSnapshot, id: string) {
    batch(() => {
      events.value = keepIfSame(events.value, snapshot.events ?? []);
      skills.value = keepSame(skills.value, snapshot.skills ?? []);
      diagnostics.value = keepSame(diagnostics.value, snapshot.diagnostics ?? []);
      evicted.value = snapshot.evicted ?? 0;
      const queued = snapshot.retry?.queued ?? 0;
      const dropped = snapshot.retry?.dropped ?? 0;
      if (retry.value.queued !== queued || retry.value.dropped !== dropped) retry.value = { queued, dropped };
      const paused = snapshot.paused;
      if (typeof paused === 'boolean' && projects.value.some((p) => p.id === id && p.paused !== paused)) {
        projects.value = projects.value.map((p) => (p.id === id ? { ...p, paused } : p));
      }
    });
  }

  async function refreshFeed(): Promise<void> {
    const id = selectedId.value;
    if (!desktop || demo.value || refreshing || id === null) return;
    refreshing = true;
    const gen = generation;
    const current = context();
    try {
      let snapshot: FeedSnapshot | null;
      try {
        snapshot = await invoke<FeedSnapshot | null>('monitor_feed', { projectId: id });
      } catch {
        if (generation === gen) error.value = REFRESH_FAILED;
        return;
      }
      if (!current()) return;
      applyFeed(snapshot ?? {}, id);
      let status: CloudStatus | null;
      try {
        status = await invoke<CloudStatus | null>('monitor_cloud_status', { projectId: id });
      } catch {
        if (generation === gen) error.value = REFRESH_FAILED;
        return;
      }
      if (status && current()) cloud.panel.status.value = keepSame(cloud.panel.status.value, status);
    } finally {
      refreshing = false;
    }
  }

  async function runBusy(action: () => Promise<void> | void): Promise<void> {
    if (busy.value) return;
    const ended = actionStarted();
    batch(() => {
      busy.value = true;
      error.value = '';
      notice.value = '';
    });
    try {
      await action();
    } catch (err) {
      error.value = cutError(errorText(err));
    } finally {
      busy.value = false;
      ended();
      runWaiting();
    }
  }

  // A selector keeps the keyboard's focus while an action runs, and every arrow press there changes its
  // choice: each press counts, so the latest choice runs as the next action instead of being dropped.
  function runLatest(selector: string, action: () => Promise<void> | void): Promise<void> {
    if (!busy.value) return runBusy(action);
    return new Promise((done) => {
      waiting.get(selector)?.done();
      waiting.set(selector, { action, done });
    });
  }

  function runWaiting() {
    const next = waiting.entries().next();
    if (next.done) return;
    const [selector, { action, done }] = next.value;
    waiting.delete(selector);
    if (unmounted) {
      done();
      runWaiting();
      return;
    }
    void runBusy(action).then(done);
  }

  async function start(): Promise<void> {
    if (!desktop) {
      loading.value = false;
      return;
    }
    try {
      applyState(await invoke<PublicState>('monitor_status'));
      await refreshFeed();
    } catch {
      error.value = START_FAILED;
    }
    if (unmounted) return;
    loading.value = false;
    timer = clock.setInterval(() => void refreshFeed(), FEED_INTERVAL_MS);
  }

  function stop() {
    unmounted = true;
    raiseGeneration();
    if (timer !== null) clock.clearInterval(timer);
    timer = null;
  }

  // Every command of a panel is about the selected project.
  function projectArgs(extra: CommandArgs = {}): CommandArgs {
    return { projectId: selectedId.value, ...extra };
  }

  function addProject() {
    return runBusy(async () => {
      const current = context();
      const state = await invoke<PublicState>('monitor_pick_project');
      if (!current()) return;
      applyState(state);
      raiseGeneration();
      emptyFeed();
      hookPreview.value = null;
      await refreshFeed();
    });
  }

  function selectProject(id: string) {
    raiseGeneration();
    batch(() => {
      emptyFeed(true);
      hookPreview.value = null;
      select(id);
    });
    if (demo.value) return Promise.resolve();
    // A game chosen for the project left behind has nothing left to quote.
    waiting.get('game')?.done();
    waiting.delete('game');
    return runLatest('project', async () => {
      const current = context();
      const state = await invoke<PublicState>('monitor_select_project', { projectId: id });
      if (!current()) return;
      applyState(state);
      await refreshFeed();
    });
  }

  // A project's notices must not show under the demo's illustrative data, nor outlive the selection.
  function resetNotices() {
    batch(() => {
      diagnostics.value = [];
      evicted.value = 0;
      retry.value = { queued: 0, dropped: 0 };
    });
  }

  function enterDemo() {
    const ended = actionStarted();
    batch(() => {
      demo.value = true;
      loading.value = false;
      error.value = '';
      notice.value = '';
      projects.value = [demoProject()];
      select(DEMO_PROJECT_ID);
      events.value = demoEvents(clock.now());
      skills.value = demoSkills();
      resetNotices();
    });
    ended();
  }

  function exitDemo() {
    const ended = actionStarted();
    batch(() => {
      demo.value = false;
      projects.value = [];
      emptyFeed();
      select(null);
    });
    ended();
  }

  function setEvidence(value: EvidenceFilter) {
    batch(() => {
      evidence.value = value;
      pages.value = 1;
    });
  }

  function setSearch(value: string) {
    batch(() => {
      search.value = value;
      pages.value = 1;
    });
  }

  function setSession(value: string) {
    batch(() => {
      session.value = value;
      pages.value = 1;
    });
  }

  function showMore() {
    // The last page takes the button away.
    const ended = actionStarted();
    pages.value++;
    ended();
  }

  // An action on the selected project whose answer is dropped once the user has moved on.
  function projectAction<T>(cmd: string, extra: CommandArgs | undefined, apply: (answer: T) => Promise<void> | void) {
    return runBusy(async () => {
      const current = context();
      const answer = await invoke<T>(cmd, projectArgs(extra));
      if (current()) await apply(answer);
    });
  }

  function togglePaused() {
    const project = selected.value;
    if (!project) return Promise.resolve();
    if (demo.value) {
      return runBusy(() => {
        projects.value = projects.value.map((p) => (p.id === project.id ? { ...p, paused: !p.paused } : p));
      });
    }
    return projectAction<PublicState>('monitor_set_paused', { paused: !project.paused }, async (state) => {
      applyState(state);
      await refreshFeed();
    });
  }

  function reviewHooks() {
    if (demo.value) {
      return runBusy(() => {
        notice.value = DEMO_SETTINGS_NOTICE;
      });
    }
    return projectAction<HookPreview>('monitor_hook_preview', undefined, (preview) => {
      hookPreview.value = preview;
    });
  }

  function installHooks() {
    return runBusy(async () => {
      const current = context();
      let state: PublicState;
      try {
        state = await invoke<PublicState>('monitor_install_hooks', projectArgs());
      } catch (failure) {
        // A failed install used its preview up: a fresh one lets the same button install once the cause is
        // mended, and a review that cannot be had again goes away instead of offering a button that cannot work.
        if (current()) await previewAgain(current);
        throw failure;
      }
      if (!current()) return;
      applyState(state);
      hookPreview.value = null;
      notice.value = HOOKS_INSTALLED;
      await refreshFeed();
    });
  }

  async function previewAgain(current: () => boolean) {
    let preview: HookPreview;
    try {
      preview = await invoke<HookPreview>('monitor_hook_preview', projectArgs());
    } catch (failure) {
      if (current()) hookPreview.value = null;
      throw failure;
    }
    if (current()) hookPreview.value = preview;
  }

  function removeHooks() {
    return projectAction<PublicState>('monitor_uninstall_hooks', undefined, async (state) => {
      applyState(state);
      notice.value = HOOKS_REMOVED;
      await refreshFeed();
    });
  }

  function pickPluginRoot() {
    return projectAction<PublicState>('monitor_pick_plugin_root', undefined, async (state) => {
      applyState(state);
      await refreshFeed();
    });
  }

  function exportHistory() {
    return projectAction<boolean>('monitor_save_export', undefined, (written) => {
      if (written === true) notice.value = EXPORTED;
    });
  }

  function clearHistory() {
    return projectAction<null>('monitor_clear_history', undefined, async () => {
      clearConfirm.value = false;
      events.value = [];
      await refreshFeed();
      notice.value = CLEARED;
    });
  }

  function forgetProject() {
    return projectAction<PublicState>('monitor_remove_project', undefined, async (state) => {
      applyState(state);
      raiseGeneration();
      batch(() => {
        emptyFeed();
        settingsOpen.value = false;
        forgetConfirm.value = false;
        hookPreview.value = null;
      });
      await refreshFeed();
    });
  }

  function runPackageCommand(cmd: string, extra?: CommandArgs) {
    return projectAction<unknown>(cmd, extra, async (answer) => {
      if (cmd === 'monitor_skill_package_preview') {
        packagePreview.value = (answer as PackagePreview | null) ?? null;
      } else {
        batch(() => {
          installed.value = (answer as { installed?: InstalledSkill[] } | null)?.installed ?? [];
          packagePreview.value = null;
          removalChoice.value = null;
        });
        await refreshFeed();
      }
    });
  }

  function previewReport() {
    return projectAction<ReportPreview>('monitor_report_preview', undefined, (preview) => {
      reportPreview.value = preview;
    });
  }

  function togglePackages() {
    packagesOpen.value = !packagesOpen.value;
    if (packagesOpen.value) return runPackageCommand('monitor_skill_packages');
    return Promise.resolve();
  }

  function releaseSkill(name: string) {
    const started = runPackageCommand('monitor_skill_package_forget', { name });
    releaseChoice.value = null;
    return started;
  }

  return {
    desktop,
    projects,
    selectedId,
    selected,
    events,
    skills,
    diagnostics,
    evicted,
    retry,
    loading,
    busy,
    demo,
    error,
    notice,
    evidence,
    search,
    session,
    pages,
    filtered,
    shown,
    matchCount,
    hasMore,
    sessions,
    counts,
    settingsOpen,
    clearConfirm,
    forgetConfirm,
    hookPreview,
    packagesOpen,
    installed,
    packagePreview,
    removalChoice,
    releaseChoice,
    reportPreview,
    cloud: cloud.panel,
    start,
    stop,
    refreshFeed,
    runBusy,
    runLatest,
    addProject,
    selectProject,
    enterDemo,
    exitDemo,
    setEvidence,
    setSearch,
    setSession,
    showMore,
    togglePaused,
    reviewHooks,
    installHooks,
    removeHooks,
    pickPluginRoot,
    exportHistory,
    clearHistory,
    forgetProject,
    runPackageCommand,
    previewReport,
    togglePackages,
    releaseSkill,
    generation: () => generation,
  };
}
