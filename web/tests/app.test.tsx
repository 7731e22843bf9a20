import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { DrovaneApp } from '../src/app';
import { detectBridge, type DrovaneBridge } from '../src/bridge';
import { BROWSER_NOTE, createStatusModel } from '../src/status';

let root: HTMLElement | null = null;

async function mount(): Promise<HTMLElement> {
  root = document.createElement('div');
  document.body.append(root);
  await act(async () => {
    render(<DrovaneApp model={createStatusModel(detectBridge(window))} />, root!);
  });
  // Lets the bridge's answer arrive and the status line re-render.
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
  return root;
}

function installBridge(envelope: unknown): DrovaneBridge {
  const bridge = { invoke: vi.fn(async () => envelope), closeWindow: vi.fn(async () => undefined) };
  window.__drovane = Object.freeze(bridge);
  return bridge;
}

afterEach(() => {
  if (root) render(null, root);
  root?.remove();
  root = null;
  delete window.__drovane;
});

describe('DrovaneApp', () => {
  it('shows the project count and the selected project in desktop mode', async () => {
    const bridge = installBridge({
      ok: true,
      value: {
        projects: [
          { hooksInstalled: true, id: 'a', name: 'alpha', path: '/p/alpha', paused: false, pluginRoot: null },
          { hooksInstalled: false, id: 'b', name: 'beta', path: '/p/beta', paused: true, pluginRoot: null },
        ],
        selectedProjectId: 'a',
      },
    });
    const page = await mount();
    expect(bridge.invoke).toHaveBeenCalledWith('monitor_status');
    expect(page.querySelector('h1')?.textContent).toBe('Drovane');
    expect(page.querySelector('.count')?.textContent).toBe('2 approved projects');
    expect(page.querySelector('.selected')?.textContent).toBe('Selected project: alpha');
    expect(page.textContent).not.toContain(BROWSER_NOTE);
  });

  it('shows the error text as an alert when monitor_status fails', async () => {
    installBridge('{"ok":false,"error":"Unsafe file path"}');
    const page = await mount();
    expect(page.querySelector('[role="alert"]')?.textContent).toBe('Unsafe file path');
  });

  it('shows only the browser note outside the app', async () => {
    const page = await mount();
    expect(page.querySelector('.note')?.textContent).toBe(BROWSER_NOTE);
    expect(page.querySelector('.count')).toBeNull();
  });
});
