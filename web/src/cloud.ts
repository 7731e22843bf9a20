// The cloud sharing panel's rules: the texts it puts over the service's status codes, how it reads games,
// quotes, sync results and history, and its state and actions on the selected project.
import { batch, signal, type Signal } from '@preact/signals';
import { errorText, type CommandArgs } from './bridge';
import type { CloudStatus, Game, HistoryPage, Quote, SyncResult } from './types';

export const CLOUD_OFF: CloudStatus = Object.freeze({ enabled: false });

const STATUS_TEXTS: Record<string, string> = {
  '401': 'Your account connection expired. Reconnect in Account connection and review cloud sharing again.',
  '402': 'Sync could not use your allowance or prepaid balance. Review Billing in Tollerwick; local collection is unaffected.',
  '403': 'This account no longer has access. Reconnect or choose a game you can access.',
  '404': 'The destination game is unavailable. Review your account and game selection.',
  '409': 'Cloud pricing changed. Choose the game again to review the current rate before syncing.',
  '429': 'Sync reached a usage limit. Automatic sync will retry with backoff; local collection continues.',
  '503': 'Cloud skill history is unavailable on this server. Your local records are kept.',
};

// Only the first status named in the text counts: the backend writes the service's own status first.
export function cloudErrorText(text: string): string {
  const m = /HTTP (\d{3})/.exec(text);
  return (m && STATUS_TEXTS[m[1]]) || text;
}

// Services name a game's identifier differently; the first one present is the one sent back.
export function gameValue(game: Game): string | null {
  for (const key of ['gameId', 'id', '_id'] as const) {
    const v = game[key];
    if (typeof v === 'string' && v !== '') return v;
    if (typeof v === 'number') return String(v);
  }
  return null;
}

export function gameLabel(game: Game): string {
  return typeof game.name === 'string' ? game.name : (gameValue(game) ?? '');
}

export function gamesOf(answer: unknown): Game[] {
  const games = (answer as { games?: unknown } | null)?.games;
  return Array.isArray(games) ? games.filter((g): g is Game => typeof g === 'object' && g !== null) : [];
}

export function syncNotice(result: SyncResult, hadHistory: boolean): string {
  const pending = result.pending;
  return (
    `${result.accepted} accepted · ${result.rejected} rejected · ${pending} pending · ${result.excluded ?? 0} ` +
    `outside the upload time window. ${pending > 0 ? 'Sync again to send another batch.' : 'No events pending.'}` +
    (hadHistory ? ' View cloud history to see the latest shared events.' : '')
  );
}

export function deletedNotice(answer: unknown): string {
  return `${(answer as { deleted?: unknown } | null)?.deleted ?? 0} cloud events deleted. Sync is disabled.`;
}

export function canEnable(busy: boolean, consent: boolean, chosenGame: string | null, quote: Quote | null): boolean {
  return !busy && consent && chosenGame !== null && quote?.enabled === true;
}

export interface CloudSlots {
  status: Signal<CloudStatus>;
  open: Signal<boolean>;
  games: Signal<Game[]>;
  chosenGame: Signal<string | null>;
  quote: Signal<Quote | null>;
  consent: Signal<boolean>;
  balance: Signal<boolean>;
  history: Signal<HistoryPage | null>;
  deleteConfirm: Signal<boolean>;
}

// What the panel needs of the workspace: its one-action-at-a-time runner, the context check taken when
// a call starts, whether the page still shows it, the selected project and the notice banner.
export interface CloudHost {
  invoke<T>(cmd: string, args?: CommandArgs): Promise<T>;
  runBusy(action: () => Promise<void> | void): Promise<void>;
  // For a selector's choice: run now, or once the running action has ended if it is still the latest.
  runLatest(selector: string, action: () => Promise<void> | void): Promise<void>;
  context(): () => boolean;
  mounted(): boolean;
  selectedId: Signal<string | null>;
  notice: Signal<string>;
}

export function createCloud(host: CloudHost) {
  const { invoke, runBusy, runLatest, context, mounted, selectedId, notice } = host;

  // Reset with every project change even before the panel is shown.
  const slots: CloudSlots = {
    status: signal<CloudStatus>(CLOUD_OFF),
    open: signal(false),
    games: signal<Game[]>([]),
    chosenGame: signal<string | null>(null),
    quote: signal<Quote | null>(null),
    consent: signal(false),
    balance: signal(false),
    history: signal<HistoryPage | null>(null),
    deleteConfirm: signal(false),
  };

  function reset() {
    batch(() => {
      slots.open.value = false;
      slots.games.value = [];
      slots.chosenGame.value = null;
      slots.quote.value = null;
      slots.consent.value = false;
      slots.balance.value = false;
      slots.history.value = null;
      slots.deleteConfirm.value = false;
      slots.status.value = CLOUD_OFF;
    });
  }

  // Only the selection decides, not the whole context: adding a project raises the generation after
  // selecting it, and that project's status still counts.
  async function loadStatus(id: string) {
    try {
      const status = await invoke<CloudStatus | null>('monitor_cloud_status', { projectId: id });
      if (mounted() && selectedId.value === id) slots.status.value = status ?? CLOUD_OFF;
    } catch {
      // The status is shown again by the next refresh; a failure here says nothing new.
    }
  }

  // Runs one call for the selected project's context; its answer and its failure both count only while
  // that context holds.
  function busyCall<T>(cmd: string, args: CommandArgs | undefined, apply: (answer: T) => void, selector?: string) {
    const action = async () => {
      const current = context();
      let answer: T;
      try {
        answer = await invoke<T>(cmd, args);
      } catch (err) {
        if (current()) throw err;
        return;
      }
      if (current()) apply(answer);
    };
    return selector === undefined ? runBusy(action) : runLatest(selector, action);
  }

  function toggle() {
    slots.open.value = !slots.open.value;
    if (!slots.open.value) return Promise.resolve();
    return busyCall<CloudStatus | null>('monitor_cloud_status', { projectId: selectedId.value }, (status) => {
      const s = status ?? CLOUD_OFF;
      batch(() => {
        slots.status.value = s;
        slots.chosenGame.value = s.enabled && typeof s.gameId === 'string' && s.gameId !== '' ? s.gameId : null;
      });
    });
  }

  function loadGames() {
    return busyCall<unknown>('monitor_cloud_games', undefined, (answer) => {
      slots.games.value = gamesOf(answer);
    });
  }

  function chooseGame(value: string) {
    const game = value === '' ? null : value;
    batch(() => {
      slots.quote.value = null;
      slots.consent.value = false;
      slots.chosenGame.value = game;
    });
    if (game === null) return Promise.resolve();
    // The rate is the game's, not the project's; only the same choice may take it.
    return busyCall<Quote | null>(
      'monitor_cloud_quote',
      { gameId: game },
      (quote) => {
        if (slots.chosenGame.value === game) slots.quote.value = quote ?? null;
      },
      'game',
    );
  }

  function run(cmd: string, extra: CommandArgs = {}) {
    return runBusy(async () => {
      const current = context();
      const projectId = selectedId.value;
      let answer: unknown;
      try {
        answer = await invoke(cmd, { projectId, ...extra });
      } catch (err) {
        // The backend may have withdrawn consent on the way; what it now holds decides what stays chosen.
        const status = await invoke<CloudStatus | null>('monitor_cloud_status', { projectId }).catch(() => null);
        // A failure that arrives after the user left the project is not shown.
        if (!current()) return;
        const s = status ?? CLOUD_OFF;
        batch(() => {
          slots.status.value = s;
          if (s.needsConsent === true) {
            slots.quote.value = null;
            slots.chosenGame.value = null;
            slots.consent.value = false;
          }
        });
        throw new Error(cloudErrorText(errorText(err)));
      }
      if (!current()) return;
      if (cmd === 'monitor_cloud_sync') {
        const result = answer as SyncResult;
        const hadHistory = slots.history.value !== null;
        batch(() => {
          slots.status.value = result.status ?? CLOUD_OFF;
          slots.history.value = null;
          notice.value = syncNotice(result, hadHistory);
        });
      } else if (cmd === 'monitor_cloud_history') {
        slots.history.value = (answer as HistoryPage | null) ?? { events: [] };
      } else if (cmd === 'monitor_cloud_delete') {
        batch(() => {
          slots.history.value = null;
          slots.deleteConfirm.value = false;
        });
        const status = await invoke<CloudStatus | null>('monitor_cloud_status', { projectId }).catch(() => null);
        if (!current()) return;
        batch(() => {
          // Deletion switched sharing off whatever the re-read says; the game stays for a later deletion.
          slots.status.value = status ?? { ...slots.status.value, enabled: false };
          notice.value = deletedNotice(answer);
        });
      } else {
        slots.status.value = (answer as CloudStatus | null) ?? CLOUD_OFF;
      }
      slots.consent.value = false;
    });
  }

  function enable() {
    const quote = slots.quote.value;
    return run('monitor_cloud_enable', {
      gameId: slots.chosenGame.value,
      rateVersion: typeof quote?.rateVersion === 'string' ? quote.rateVersion : '',
      allowBalance: slots.balance.value,
    });
  }

  // The panel's buttons; resetting and the status read belong to the workspace's project changes.
  const actions = {
    toggle,
    loadGames,
    chooseGame,
    run,
    enable,
    setAutomatic: (automatic: boolean) => run('monitor_cloud_set_automatic', { automatic }),
    sync: () => run('monitor_cloud_sync'),
    viewHistory: () => run('monitor_cloud_history'),
    nextHistory: (cursor: unknown) => run('monitor_cloud_history', { cursor }),
    disable: () => run('monitor_cloud_disable'),
    deleteHistory: () => run('monitor_cloud_delete'),
  };

  // What the page reads and presses: the signals and the buttons under one name each.
  const panel = { ...slots, ...actions };

  return { panel, reset, loadStatus };
}
