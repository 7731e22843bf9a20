import { describe, expect, it, vi } from 'vitest';
import { MALFORMED_ANSWER, type DrovaneBridge } from '../src/bridge';
import { createStatusModel, projectCountText, summarize } from '../src/status';

const project = (id: string, name: string) => ({
  hooksInstalled: false,
  id,
  name,
  path: `/home/u/${name}`,
  paused: false,
  pluginRoot: null,
});

function bridgeAnswering(envelope: unknown): DrovaneBridge & { invoke: ReturnType<typeof vi.fn> } {
  return { invoke: vi.fn(async () => envelope), closeWindow: vi.fn(async () => undefined) };
}

describe('summarize', () => {
  it.each([
    ['an empty list', { projects: [], selectedProjectId: null }, { kind: 'ready', projectCount: 0, selectedName: null }],
    [
      'a selected project',
      { projects: [project('a', 'alpha'), project('b', 'beta')], selectedProjectId: 'b' },
      { kind: 'ready', projectCount: 2, selectedName: 'beta' },
    ],
    [
      'a selection that names no listed project',
      { projects: [project('a', 'alpha')], selectedProjectId: 'gone' },
      { kind: 'ready', projectCount: 1, selectedName: null },
    ],
    ['no object', 'projects', { kind: 'failed', error: MALFORMED_ANSWER }],
    ['no list', { selectedProjectId: null }, { kind: 'failed', error: MALFORMED_ANSWER }],
    ['a project without a name', { projects: [{ id: 'a' }], selectedProjectId: null }, { kind: 'failed', error: MALFORMED_ANSWER }],
    ['a selection that is not text', { projects: [], selectedProjectId: 3 }, { kind: 'failed', error: MALFORMED_ANSWER }],
  ])('reads %s', (_label, state, view) => {
    expect(summarize(state)).toEqual(view);
  });

  it('counts projects in words', () => {
    expect([0, 1, 2].map(projectCountText)).toEqual(['0 approved projects', '1 approved project', '2 approved projects']);
  });
});

describe('createStatusModel', () => {
  it('calls monitor_status once without arguments and shows its answer', async () => {
    const bridge = bridgeAnswering({ ok: true, value: { projects: [project('a', 'alpha')], selectedProjectId: 'a' } });
    const model = createStatusModel(bridge);
    expect(model.view.value).toEqual({ kind: 'loading' });
    await model.start();
    await model.start();
    expect(bridge.invoke.mock.calls).toEqual([['monitor_status']]);
    expect(model.view.value).toEqual({ kind: 'ready', projectCount: 1, selectedName: 'alpha' });
  });

  it('shows the backend error text unchanged', async () => {
    const text = 'Could not access private local monitoring data';
    const model = createStatusModel(bridgeAnswering({ ok: false, error: text }));
    await model.start();
    expect(model.view.value).toEqual({ kind: 'failed', error: text });
  });

  it('calls nothing in browser preview', async () => {
    const model = createStatusModel(null);
    await model.start();
    expect(model.view.value).toEqual({ kind: 'browser' });
  });
});
