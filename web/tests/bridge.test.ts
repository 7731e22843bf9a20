import { describe, expect, it, vi } from 'vitest';
import { call, CommandError, detectBridge, MALFORMED_ANSWER, type DrovaneBridge } from '../src/bridge';

function fakeBridge(answer: () => Promise<unknown>): DrovaneBridge & { invoke: ReturnType<typeof vi.fn> } {
  return { invoke: vi.fn(answer), closeWindow: vi.fn(async () => undefined) };
}

describe('call', () => {
  it.each([
    ['an object envelope', { ok: true, value: { n: 1 } }, { n: 1 }],
    ['its JSON text', '{"ok":true,"value":{"n":1}}', { n: 1 }],
    ['a null value', { ok: true, value: null }, null],
    ['a false value', '{"ok":true,"value":false}', false],
  ])('resolves with the value of %s', async (_label, envelope, value) => {
    await expect(call(fakeBridge(async () => envelope), 'cmd')).resolves.toEqual(value);
  });

  it.each([
    ['an error envelope', { ok: false, error: 'Project is not approved' }, 'Project is not approved'],
    ['its JSON text', '{"ok":false,"error":"Unknown command"}', 'Unknown command'],
    ['text that is not JSON', '{"ok":', MALFORMED_ANSWER],
    ['nothing', undefined, MALFORMED_ANSWER],
    ['null', null, MALFORMED_ANSWER],
    ['ok without a value', { ok: true }, MALFORMED_ANSWER],
    ['an error that is not text', { ok: false, error: 7 }, MALFORMED_ANSWER],
    ['ok that is not a boolean', { ok: 'true', value: 1 }, MALFORMED_ANSWER],
  ])('rejects with the error text of %s', async (_label, envelope, text) => {
    const failure = call(fakeBridge(async () => envelope), 'cmd');
    await expect(failure).rejects.toBeInstanceOf(CommandError);
    await expect(failure).rejects.toThrow(new CommandError(text));
  });

  it('rejects with the text of a bridge that fails itself', async () => {
    const bridge = fakeBridge(async () => {
      throw new Error('handler gone');
    });
    await expect(call(bridge, 'cmd')).rejects.toThrow(new CommandError('handler gone'));
  });

  it('passes the name alone without arguments, and the object when given', async () => {
    const bridge = fakeBridge(async () => ({ ok: true, value: null }));
    await call(bridge, 'monitor_status');
    await call(bridge, 'monitor_set_paused', { projectId: 'p', paused: true });
    expect(bridge.invoke.mock.calls).toEqual([['monitor_status'], ['monitor_set_paused', { projectId: 'p', paused: true }]]);
  });
});

describe('detectBridge', () => {
  it('finds the injected bridge and nothing else', () => {
    const bridge = fakeBridge(async () => null);
    expect(detectBridge({ __drovane: bridge } as unknown as Window)).toBe(bridge);
    expect(detectBridge({} as Window)).toBeNull();
    expect(detectBridge({ __drovane: {} } as unknown as Window)).toBeNull();
  });
});
