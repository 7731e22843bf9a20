// Test doubles for the page's models: a scripted bridge and a clock whose time moves only when told.
import { vi } from 'vitest';
import type { CommandArgs, DrovaneBridge } from '../src/bridge';
import type { Clock, TimerId } from '../src/clock';
import type { FeedEvent, Project } from '../src/types';
import { createWorkspace } from '../src/workspace';

export type Handler = (args: CommandArgs | undefined) => unknown;

// Each command answers through its handler: a returned value (or promise) is the value, a throw the
// backend's error text; a command without a handler fails like one the backend does not know.
export function fakeBridge(handlers: Record<string, Handler> = {}) {
  const calls: Array<[string, CommandArgs | undefined]> = [];
  const invoke = vi.fn(async (cmd: string, args?: CommandArgs) => {
    calls.push([cmd, args]);
    const handler = handlers[cmd];
    if (!handler) return { ok: false, error: `Command ${cmd} not found` };
    try {
      return { ok: true, value: await handler(args) };
    } catch (err) {
      return { ok: false, error: (err as Error).message };
    }
  });
  const bridge: DrovaneBridge = { invoke, closeWindow: vi.fn(async () => ({ ok: true, value: null })) };
  const named = (cmd: string) => calls.filter(([c]) => c === cmd);
  return { bridge, calls, handlers, named };
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(err: Error): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (err: Error) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Lets every answer that is already settled reach the models.
export async function settle(): Promise<void> {
  for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0));
}

export function fakeClock(start = Date.UTC(2026, 4, 7, 9, 30, 0)) {
  let now = start;
  let nextId = 1;
  // A timer without a period runs once.
  const timers = new Map<number, { fn: () => void; ms: number | null; due: number }>();
  const arm = (fn: () => void, ms: number, repeat: boolean) => {
    const id = nextId++;
    timers.set(id, { fn, ms: repeat ? ms : null, due: now + ms });
    return id as unknown as TimerId;
  };
  const disarm = (id: TimerId) => void timers.delete(id as unknown as number);
  const clock: Clock = {
    setInterval: (fn, ms) => arm(fn, ms, true),
    clearInterval: disarm,
    setTimeout: (fn, ms) => arm(fn, ms, false),
    clearTimeout: disarm,
    now: () => now,
  };
  // Runs every timer callback that falls due within the next `ms`, in time order, letting each one's
  // answers settle before the next.
  async function advance(ms: number) {
    const end = now + ms;
    for (;;) {
      let first: [number, { fn: () => void; ms: number | null; due: number }] | undefined;
      for (const entry of timers) if (entry[1].due <= end && (!first || entry[1].due < first[1].due)) first = entry;
      if (!first) break;
      const [id, t] = first;
      now = t.due;
      if (t.ms === null) timers.delete(id);
      else t.due += t.ms;
      t.fn();
      await settle();
    }
    now = end;
  }
  return { clock, timers, advance };
}

// A started workspace over two projects, the first selected, with an empty feed and sharing off;
// `handlers` add commands or replace these.
export async function startWorkspace(projects: [Project, Project, ...Project[]], handlers: Record<string, Handler> = {}) {
  const fake = fakeBridge({
    monitor_status: () => state(projects, projects[0].id),
    monitor_feed: () => snapshot([]),
    monitor_cloud_status: () => ({ enabled: false }),
    monitor_select_project: (args) => state(projects, args!.projectId as string),
    ...handlers,
  });
  const time = fakeClock();
  const w = createWorkspace(fake.bridge, time.clock);
  await w.start();
  await settle();
  return { ...fake, ...time, w };
}

export function project(id: string, over: Partial<Project> = {}): Project {
  return { id, name: `proj-${id}`, path: `/home/u/proj-${id}`, paused: false, hooksInstalled: true, pluginRoot: null, ...over };
}

export function event(n: number, over: Partial<FeedEvent> = {}): FeedEvent {
  return {
    event_id: `e${n}`,
    session_id: `session-${String(n % 3).padStart(2, '0')}-abcdefghijkl`,
    skill: 'tollerwick:integration',
    received_ms: 1_700_000_000_000 + n * 1000,
    evidence: 'observed',
    activity: { type: 'invoked' },
    ...over,
  };
}

export function events(count: number): FeedEvent[] {
  return Array.from({ length: count }, (_, n) => event(n));
}

export function state(projects: Project[], selectedProjectId: string | null) {
  return { projects, selectedProjectId };
}

export function snapshot(evs: FeedEvent[], over: Record<string, unknown> = {}) {
  return { diagnostics: [], events: evs, evicted: 0, paused: false, plugins: [], retry: { queued: 0, dropped: 0, replayed: 0, expired: 0 }, skills: [], summaries: [], ...over };
}
