// The desktop bridge's own script (the one the window installs), over the crossing cases the backend's side is
// tested with: whatever form an answer crosses in, the page gets exactly the backend's envelope.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { DrovaneBridge } from '../src/bridge';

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

// One page load: the script run against a window whose handler answers each message with the next text.
function load() {
  const posted: string[] = [];
  let next = '';
  const handler = {
    postMessage(message: string) {
      posted.push(message);
      return Promise.resolve(next);
    },
  };
  const win: Record<string, unknown> = {
    webkit: { messageHandlers: { drovane: handler, drovaneWindow: { postMessage: () => Promise.resolve('') } } },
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

describe('the bridge script', () => {
  it.each(CASES.cases.map((c) => [c.name, c] as const))('%s', async (_name, c) => {
    let pages = new Map<string, ReturnType<typeof load>>();
    const held = new Map<string, unknown>();
    for (const step of c.steps) {
      if (step.committed) {
        pages = new Map();
        held.clear();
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
        expect(deeplyFrozen(value)).toBe(true);
        if (crossed[0] === '@') expect(value).toBe(held.get(key));
        held.set(key, value);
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
});
