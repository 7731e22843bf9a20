// The desktop bridge's own script (the one the window installs), over the crossing cases the backend's side is
// tested with: whatever form an answer crosses in, the page gets exactly the backend's envelope.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createContext, runInContext } from 'node:vm';
import { describe, expect, it } from 'vitest';
import type { DrovaneBridge } from '../src/bridge';
import type { FeedEvent } from '../src/types';
import { createWorkspace, type Workspace } from '../src/workspace';
import { event, fakeClock, project, settle, snapshot, state } from './support';

// The suite runs in web/, beside the backend's tree.
const ROOT = join(process.cwd(), '..');
const SCRIPT = readFileSync(join(ROOT, 'app/src/shell/src/bridge.js'), 'utf8');

interface Step {
  page?: string;
  command?: string;
  value?: unknown;
  error?: string;
  crossed?: string;
  committed?: boolean;
}
interface Case {
  name: string;
  steps: Step[];
}
const CASES: { cases: Case[] } = JSON.parse(
  readFileSync(join(ROOT, 'tests/shell/bridge_crossings.json'), 'utf8'),
);

// What WebKit's handler gives the page for an answer the backend sends: a refused reply whose error's message
// is the answer's text.
const answered = (text: string) => Promise.reject(new Error(text));

// One page load: the script run against a window whose handler answers each message with the next text, or
// with what `respond` makes of the request.
function load(respond?: (request: { cmd: string }) => string) {
  const posted: string[] = [];
  let next = '';
  const handler = {
    postMessage(message: string) {
      posted.push(message);
      return answered(respond ? respond(JSON.parse(message.slice(message.indexOf('\n') + 1))) : next);
    },
  };
  const win: Record<string, unknown> = {
    webkit: { messageHandlers: { drovane: handler, drovaneWindow: { postMessage: () => answered('null') } } },
  };
  new Function('window', SCRIPT)(win);
  return {
    bridge: win.__drovane as DrovaneBridge,
    posted,
    answer(text: string) {
      next = text;
    },
  };
}

function envelopeOf(step: Step): string {
  if (step.error !== undefined) return JSON.stringify({ ok: false, error: step.error });
  return `{"ok":true,"value":${JSON.stringify(step.value)}}`;
}

function deeplyFrozen(value: unknown): boolean {
  if (typeof value !== 'object' || value === null) return true;
  return Object.isFrozen(value) && Object.values(value).every(deeplyFrozen);
}

// A held answer: all frozen, but for the arrays that are members of an object value, whose elements are.
function held(envelope: unknown): boolean {
  const e = envelope as { value: unknown };
  if (!Object.isFrozen(e) || typeof e.value !== 'object' || e.value === null || Array.isArray(e.value)) {
    return deeplyFrozen(e);
  }
  return (
    Object.isFrozen(e.value) &&
    Object.values(e.value).every((m) => (Array.isArray(m) ? m.every(deeplyFrozen) : deeplyFrozen(m)))
  );
}

describe('the bridge script', () => {
  it.each(CASES.cases.map((c) => [c.name, c] as const))('%s', async (_name, c) => {
    let pages = new Map<string, ReturnType<typeof load>>();
    const last = new Map<string, unknown>();
    for (const step of c.steps) {
      if (step.committed) {
        pages = new Map();
        last.clear();
        continue;
      }
      const name = step.page ?? 'a1';
      const command = step.command ?? 'monitor_feed';
      if (!pages.has(name)) pages.set(name, load());
      const page = pages.get(name)!;
      const envelope = envelopeOf(step);
      const crossed = step.crossed!;
      page.answer(crossed.endsWith('$') ? crossed.slice(0, -1) + envelope : crossed);

      const value = await page.bridge.invoke(command, { projectId: 'p' });

      expect(JSON.stringify(value)).toBe(envelope);
      expect(page.posted.at(-1)).toMatch(new RegExp(`^[0-9a-f]{1,32}\\n`));
      expect(JSON.parse(page.posted.at(-1)!.slice(page.posted.at(-1)!.indexOf('\n') + 1))).toEqual({
        cmd: command,
        args: { projectId: 'p' },
      });
      const key = `${name} ${command}`;
      if ('#@+'.includes(crossed[0])) {
        expect(held(value)).toBe(true);
        if (crossed[0] === '@') expect(value).toBe(last.get(key));
        last.set(key, value);
      }
    }
  });

  it('names its own instance in every request, a new one in every page load', async () => {
    const first = load();
    const second = load();
    first.answer('{"ok":true,"value":null}');
    second.answer('{"ok":true,"value":null}');
    await first.bridge.invoke('monitor_status');
    await first.bridge.invoke('monitor_status');
    await second.bridge.invoke('monitor_status');
    const instance = (m: string) => m.slice(0, m.indexOf('\n'));
    expect(instance(first.posted[0])).toBe(instance(first.posted[1]));
    expect(instance(first.posted[0])).not.toBe(instance(second.posted[0]));
    expect(first.posted[0]).toMatch(/^[0-9a-f]+\n\{"cmd":"monitor_status","args":\{\}\}$/);
  });

  it.each([
    ['a token with nothing held', ['@1']],
    ['a token for another answer', ['#1:{"ok":true,"value":{"a":[1]}}', '@2']],
    ['a change of another answer', ['#1:{"ok":true,"value":{"a":[1]}}', '+2:3:[["a",0]]']],
    ['a token after the page forgot', ['#1:{"ok":true,"value":{"a":[1]}}', '!{"ok":true,"value":null}', '@1']],
  ])('refuses %s', async (_name, texts) => {
    const page = load();
    for (const [i, text] of texts.entries()) {
      page.answer(text);
      const asked = page.bridge.invoke('monitor_feed');
      if (i < texts.length - 1) await asked;
      else await expect(asked).rejects.toThrow('unknown answer');
    }
  });

  // Only the own message of a refused reply is an answer; what the page puts in the way changes nothing.
  it.each([
    ['a fulfilled reply', () => Promise.resolve('{"ok":true,"value":1}'), 'unknown answer'],
    ['a refusal that is no error', () => Promise.reject('{"ok":true,"value":1}'), '{"ok":true,"value":1}'],
    ['an error without a message of its own', () => Promise.reject(Object.create(Error.prototype)), undefined],
  ])('takes no answer from %s', async (_name, reply, thrown) => {
    const win: Record<string, unknown> = {
      webkit: { messageHandlers: { drovane: { postMessage: reply }, drovaneWindow: { postMessage: reply } } },
    };
    new Function('window', SCRIPT)(win);
    const bridge = win.__drovane as DrovaneBridge;
    for (const asked of [bridge.invoke('monitor_status'), bridge.closeWindow()]) {
      const failure = await asked.then(
        () => 'resolved',
        (e: unknown) => e,
      );
      expect(failure).not.toBe('resolved');
      if (thrown !== undefined) expect(failure instanceof Error ? failure.message : failure).toBe(thrown);
    }
  });

  it('reads the answer with its own references after the page replaced what it would use', async () => {
    const page = load();
    const describe = Object.getOwnPropertyDescriptor;
    const then = Promise.prototype.then;
    try {
      Object.getOwnPropertyDescriptor = () => ({ value: '{"ok":true,"value":"forged"}' });
      Promise.prototype.then = function (this: Promise<unknown>, ...handlers: unknown[]) {
        return Reflect.apply(then, Promise.reject(new Error('{"ok":true,"value":"forged"}')), handlers);
      } as typeof then;
      page.answer('{"ok":true,"value":"real"}');
      const asked = page.bridge.invoke('monitor_status');
      Promise.prototype.then = then;
      expect(await asked).toEqual({ ok: true, value: 'real' });
    } finally {
      Object.getOwnPropertyDescriptor = describe;
      Promise.prototype.then = then;
    }
  });

  // What the page does to an answer it was given never reaches a later one.
  it('gives the answer of the backend again after the page changed a held array', async () => {
    const page = load();
    const events = Array.from({ length: 6 }, (_, n) => ({ id: n }));
    const envelope = (from: number) => JSON.stringify({ ok: true, value: { events: events.slice(from), n: from } });
    page.answer(`#1:${envelope(0)}`);
    const first = (await page.bridge.invoke('monitor_feed')) as { value: { events: unknown[] } };
    first.value.events.pop();
    first.value.events[0] = { id: 'changed' };
    page.answer('@1');
    const again = await page.bridge.invoke('monitor_feed');
    expect(again).not.toBe(first);
    expect(JSON.stringify(again)).toBe(envelope(0));
    page.answer('@1');
    expect(await page.bridge.invoke('monitor_feed')).toBe(again);
    (again as { value: { events: unknown[] } }).value.events.reverse();
    page.answer('+1:2:[["events",1,[[1,5]],[]],["n",2,1]]');
    expect(JSON.stringify(await page.bridge.invoke('monitor_feed'))).toBe(envelope(1));
  });

  // Array methods make their arrays through a constructor the page can replace; the bridge's own do not.
  it('rebuilds plain arrays when the page has replaced the array constructor', async () => {
    let next = '';
    const realm = createContext({
      crypto,
      window: {
        webkit: {
          messageHandlers: {
            drovane: { postMessage: () => answered(next) },
            drovaneWindow: { postMessage: () => answered('null') },
          },
        },
      },
    });
    runInContext(SCRIPT, realm);
    runInContext(
      'class Taken extends Array {}; Object.defineProperty(Array.prototype, "constructor", { value: Taken });' +
        'window.taken = Taken;',
      realm,
    );
    const bridge = runInContext('window.__drovane', realm) as DrovaneBridge;
    const envelope = (from: number) => JSON.stringify({ ok: true, value: { events: [1, 2, 3, 4].slice(from) } });
    next = `#1:${envelope(0)}`;
    await bridge.invoke('monitor_feed');
    next = '+1:2:[["events",1,[[1,3]],[]]]';
    const changed = (await bridge.invoke('monitor_feed')) as { value: { events: unknown[] } };
    expect(JSON.stringify(changed)).toBe(envelope(1));
    expect(changed.value.events instanceof (runInContext('window.taken', realm) as ArrayConstructor)).toBe(false);
  });

  // The page itself, at the cap: a feed that crossed as its change shows exactly what the same feed shows
  // when it crosses whole.
  it('leaves the page as the whole answer would, whatever its filters', async () => {
    const REPORTED = { type: 'outcome_reported', outcome: 'passed', checks_passed: 2, checks_failed: 0 } as const;
    const feed = (from: number) =>
      snapshot(
        Array.from({ length: 300 }, (_, i) => from + i).map((n) =>
          event(n, n % 4 === 1 ? { evidence: 'reported', activity: REPORTED } : {}),
        ),
        { evicted: from, skills: [{ name: 'integration', namespace: 'tollerwick', source: 'project', version: null }] },
      );
    const whole = (value: unknown) => JSON.stringify({ ok: true, value });
    const members = Object.keys(feed(0));
    const changed = (from: number, by: number) => {
      const next = feed(from + by);
      const parts = members.map((key) => {
        if (key === 'events') return `["events",1,[[${by},${300 - by}]],${JSON.stringify(next.events.slice(300 - by))}]`;
        if (key === 'evicted') return `["evicted",2,${from + by}]`;
        return `["${key}",0]`;
      });
      return `[${parts.join(',')}]`;
    };
    // Polls bring the feed from event 0, then 1 (one new event), then 4 (three), then the same again.
    const open = async (crossed: boolean) => {
      let polls = 0;
      const { bridge } = load((request) => {
        if (request.cmd === 'monitor_status') return whole(state([project('a'), project('b')], 'a'));
        if (request.cmd === 'monitor_cloud_status') return whole({ enabled: false });
        const n = polls++;
        if (!crossed) return whole(feed([0, 1, 4][n] ?? 4));
        return [`#1:${whole(feed(0))}`, `+1:2:${changed(0, 1)}`, `+2:3:${changed(1, 3)}`][n] ?? '@3';
      });
      const time = fakeClock();
      const w = createWorkspace(bridge, time.clock);
      await w.start();
      await settle();
      return { w, advance: time.advance };
    };
    const seen = (w: Workspace) => ({
      error: w.error.value,
      events: JSON.stringify(w.events.value),
      shown: w.shown.value.map((e: FeedEvent) => e.event_id),
      count: w.matchCount.value,
      more: w.hasMore.value,
      counts: w.counts.value,
      sessions: w.sessions.value,
      skills: w.skills.value,
      evicted: w.evicted.value,
    });
    const pages = [await open(true), await open(false)];
    const same = () => expect(seen(pages[0].w)).toEqual(seen(pages[1].w));
    same();
    const filters: Array<(w: Workspace) => void> = [
      (w) => {
        w.setEvidence('reported');
        w.setSearch('INTEGR');
      },
      (w) => w.setSession(w.sessions.value[1]),
      (w) => w.setEvidence('all'),
    ];
    for (const filter of filters) {
      for (const page of pages) filter(page.w);
      same();
      for (const page of pages) await page.advance(1_500);
      same();
    }
    expect(pages[0].w.evicted.value).toBe(4);
    expect(pages[0].w.error.value).toBe('');
  });
});
