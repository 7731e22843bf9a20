// What the frame shows about local monitoring: read once through `monitor_status` when the page starts.
import { signal, type ReadonlySignal } from '@preact/signals';
import { call, errorText, MALFORMED_ANSWER, type DrovaneBridge } from './bridge';

export type StatusView =
  | { kind: 'browser' }
  | { kind: 'loading' }
  | { kind: 'ready'; projectCount: number; selectedName: string | null }
  | { kind: 'failed'; error: string };

export const BROWSER_NOTE = 'Browser preview. Folder selection and collection run in the desktop app.';

interface ProjectSummary {
  id: string;
  name: string;
}

function isProject(p: unknown): p is ProjectSummary {
  if (typeof p !== 'object' || p === null) return false;
  const o = p as Record<string, unknown>;
  return typeof o.id === 'string' && typeof o.name === 'string';
}

// Reads the parts of a `PublicState` that the frame shows; anything else about it is left alone.
export function summarize(state: unknown): StatusView {
  if (typeof state !== 'object' || state === null) return { kind: 'failed', error: MALFORMED_ANSWER };
  const { projects, selectedProjectId } = state as Record<string, unknown>;
  if (!Array.isArray(projects) || !projects.every(isProject)) return { kind: 'failed', error: MALFORMED_ANSWER };
  if (selectedProjectId !== null && typeof selectedProjectId !== 'string') {
    return { kind: 'failed', error: MALFORMED_ANSWER };
  }
  // The selection need not name a listed project; then nothing is shown as selected.
  const selected = projects.find((p) => p.id === selectedProjectId);
  return { kind: 'ready', projectCount: projects.length, selectedName: selected ? selected.name : null };
}

export function projectCountText(count: number): string {
  return count === 1 ? '1 approved project' : `${count} approved projects`;
}

export interface StatusModel {
  view: ReadonlySignal<StatusView>;
  start(): Promise<void>;
}

export function createStatusModel(bridge: DrovaneBridge | null): StatusModel {
  const view = signal<StatusView>(bridge ? { kind: 'loading' } : { kind: 'browser' });
  let started = false;
  async function start(): Promise<void> {
    // Browser preview calls nothing; a second start (a remount) does not ask again.
    if (!bridge || started) return;
    started = true;
    try {
      view.value = summarize(await call(bridge, 'monitor_status'));
    } catch (err) {
      view.value = { kind: 'failed', error: errorText(err) };
    }
  }
  return { view, start };
}
