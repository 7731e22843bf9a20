// The page's only road to the backend: the frozen `window.__drovane` object that the desktop shell injects.
//
// The shell's `invoke(cmd, args)` resolves to an envelope, {"ok":true,"value":...} or
// {"ok":false,"error":"..."}, given either as an object or as its JSON text. `call` unwraps it:
// it resolves with the value and rejects with a `CommandError` whose message is the backend's
// error text, unchanged. A page opened anywhere else finds no bridge: that is browser preview.

export type CommandArgs = Record<string, unknown>;

export interface DrovaneBridge {
  invoke(cmd: string, args?: CommandArgs): Promise<unknown>;
  closeWindow(): Promise<unknown>;
}

declare global {
  interface Window {
    __drovane?: DrovaneBridge;
  }
}

export const MALFORMED_ANSWER = 'The app gave an answer the page cannot read.';

export class CommandError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'CommandError';
  }
}

export function detectBridge(win: Window = window): DrovaneBridge | null {
  const bridge = win.__drovane;
  return bridge && typeof bridge.invoke === 'function' ? bridge : null;
}

function unwrap(answer: unknown): unknown {
  let envelope = answer;
  if (typeof envelope === 'string') {
    try {
      envelope = JSON.parse(envelope);
    } catch {
      throw new CommandError(MALFORMED_ANSWER);
    }
  }
  if (typeof envelope !== 'object' || envelope === null) throw new CommandError(MALFORMED_ANSWER);
  const e = envelope as Record<string, unknown>;
  if (e.ok === true && 'value' in e) return e.value;
  if (e.ok === false && typeof e.error === 'string') throw new CommandError(e.error);
  throw new CommandError(MALFORMED_ANSWER);
}

// Commands without arguments get no object at all, as the backend's argument readers expect.
export async function call<T = unknown>(bridge: DrovaneBridge, cmd: string, args?: CommandArgs): Promise<T> {
  let answer: unknown;
  try {
    answer = args === undefined ? await bridge.invoke(cmd) : await bridge.invoke(cmd, args);
  } catch (err) {
    throw new CommandError(errorText(err));
  }
  return unwrap(answer) as T;
}

export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  return String(err);
}
