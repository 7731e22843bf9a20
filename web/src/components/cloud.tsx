// The cloud sharing panel of the selected project: destination, rate, consent, sync and shared history.
import { canEnable, gameLabel, gameValue } from '../cloud';
import { groupedNumber, localTime, title } from '../feed';
import { returnsFocus } from '../focus';
import type { HistoryPage } from '../types';
import type { Workspace } from '../workspace';
import { unlessBusy } from './unavailable';

const DATE_TIME = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'medium' });

function History({ w, page }: { w: Workspace; page: HistoryPage }) {
  const events = page.events ?? [];
  const next = page.nextCursor;
  return (
    <div class="cloud-history">
      <h4>Cloud events (oldest first, up to 100 per page)</h4>
      {events.length === 0 ? (
        <p class="muted">No shared events yet.</p>
      ) : (
        <ul class="cloud-events">
          {events.map((e) => (
            <li key={e.event_id}>
              {localTime(e.received_ms)} · <bdi>{e.skill ?? 'Session'}</bdi> · {title(e.activity)}
            </li>
          ))}
        </ul>
      )}
      {next !== undefined && next !== null && (
        <button
          type="button"
          class="button secondary more"
          {...unlessBusy(w.busy, () => void w.cloud.nextHistory(next))}
        >
          Next 100 events
        </button>
      )}
    </div>
  );
}

function Sharing({ w }: { w: Workspace }) {
  const status = w.cloud.status.value;
  const game = w.cloud.chosenGame.value ?? status.gameId ?? '';
  return (
    <>
      <label class="check-row">
        <input
          type="checkbox"
          checked={status.automatic === true}
          {...unlessBusy(w.busy)}
          onChange={(e) => void w.cloud.setAutomatic(e.currentTarget.checked)}
        />
        <span>
          Automatically sync while Tollerwick is running. Uses this project’s accepted event rate and balance
          preference.
        </span>
      </label>
      <p class="muted">
        {status.allowBalance === true
          ? 'Prepaid balance is allowed after your included allowance.'
          : 'Sync stops when your included allowance runs out.'}
      </p>
      <p>
        Destination game: <bdi>{game}</bdi>
        <br />
        Last sync: {typeof status.lastSync === 'number' ? DATE_TIME.format(status.lastSync) : 'Not synced yet'}
      </p>
      <div class="actions">
        <button type="button" class="button primary" {...unlessBusy(w.busy, () => void w.cloud.sync())}>
          Sync now
        </button>
        <button type="button" class="button secondary" {...unlessBusy(w.busy, () => void w.cloud.viewHistory())}>
          View cloud history
        </button>
        <button type="button" class="button secondary" {...unlessBusy(w.busy, () => void w.cloud.disable())}>
          Disable cloud sharing
        </button>
      </div>
    </>
  );
}

function Setup({ w, onConnect }: { w: Workspace; onConnect: () => void }) {
  const busy = w.busy.value;
  const games = w.cloud.games.value;
  const quote = w.cloud.quote.value;
  const units = typeof quote?.eventUnitsPerRecord === 'number' ? groupedNumber(quote.eventUnitsPerRecord) : '';
  return (
    <>
      <div class="actions">
        <button type="button" class="button secondary" {...unlessBusy(w.busy, () => void w.cloud.loadGames())}>
          Load my games
        </button>
        <button type="button" class="button text" onClick={onConnect}>
          Connect this app’s account
        </button>
      </div>
      {games.length > 0 && (
        <span class="field">
          <label for="cloud-game">Destination game</label>
          <select
            id="cloud-game"
            value={w.cloud.chosenGame.value ?? ''}
            // Takes the keyboard's choices while a quote is read: the latest is quoted once it has ended.
            aria-disabled={busy ? 'true' : undefined}
            onChange={(e) => void w.cloud.chooseGame(e.currentTarget.value)}
          >
            <option value="">Choose a game</option>
            {games.map((g) => {
              const value = gameValue(g);
              return (
                value !== null && (
                  <option key={value} value={value}>
                    {gameLabel(g)}
                  </option>
                )
              );
            })}
          </select>
        </span>
      )}
      {quote !== null && (
        <>
          <p>
            {units} weighted events per new record, charged to your shared event allowance. At the current overage
            rate, 1,000 records cost $0.50 after the allowance. Retries and duplicates are not charged again.
            Seven-day storage and dashboard reads are included.
          </p>
          {quote.enabled === false && <p role="status">Cloud skill history is not available on this server yet.</p>}
        </>
      )}
      <label class="check-row">
        <input
          type="checkbox"
          checked={w.cloud.balance.value}
          {...unlessBusy(w.busy)}
          onChange={(e) => (w.cloud.balance.value = e.currentTarget.checked)}
        />
        <span>
          Allow this project to use prepaid balance after the included event allowance runs out. Otherwise syncing
          stops at the allowance.
        </span>
      </label>
      <label class="check-row">
        <input
          type="checkbox"
          checked={w.cloud.consent.value}
          {...unlessBusy(w.busy)}
          onChange={(e) => (w.cloud.consent.value = e.currentTarget.checked)}
        />
        <span>I agree to share this project’s filtered activity with the selected game’s studio.</span>
      </label>
      <div class="actions">
        <button
          type="button"
          class="button primary"
          // A running action only marks it unavailable, so it keeps the focus.
          disabled={!canEnable(false, w.cloud.consent.value, w.cloud.chosenGame.value, quote)}
          {...unlessBusy(w.busy, () => void w.cloud.enable())}
        >
          Enable cloud sharing
        </button>
      </div>
    </>
  );
}

export function CloudPanel({ w, onConnect }: { w: Workspace; onConnect: () => void }) {
  const status = w.cloud.status.value;
  const reason = typeof status.reason === 'string' && status.reason !== '' ? status.reason : null;
  const history = w.cloud.history.value;
  return (
    <section class="panel" aria-label="Cloud history settings">
      <h3>Share drovane with your studio</h3>
      <p class="muted">
        Optional cloud history uses your existing Tollerwick account. Only skill names, event types, timestamps,
        pseudonymous IDs and reported check counts are sent. No prompts, code, folder paths or tool output.
      </p>
      <p class="muted">
        Seven-day retention, up to 1,000 events shared across a game’s projects. Sync sends at most 100 records per
        batch. Use Sync now, or explicitly enable automatic sync while the app is running. Collection pause also
        pauses automatic sync.
      </p>
      {reason !== null && (
        <p class="reason" role="status">
          {reason}
        </p>
      )}
      {status.enabled ? <Sharing w={w} /> : <Setup w={w} onConnect={onConnect} />}
      {typeof status.gameId === 'string' && status.gameId !== '' && (
        <>
          <div class="actions">
            <button
              type="button"
              class="button text"
              {...unlessBusy(w.busy, () => (w.cloud.deleteConfirm.value = true))}
            >
              Delete cloud history…
            </button>
          </div>
          {w.cloud.deleteConfirm.value && (
            <div class="confirm" role="group" aria-label="Confirm cloud deletion" ref={returnsFocus}>
              <p>
                Delete this project’s shared history and disable sync? Local history is kept. Previously accepted
                records stay deduplicated through their retention window.
              </p>
              <div class="actions">
                <button
                  type="button"
                  class="button primary"
                  {...unlessBusy(w.busy, () => void w.cloud.deleteHistory())}
                >
                  Delete shared events
                </button>
                <button type="button" class="button secondary" onClick={() => (w.cloud.deleteConfirm.value = false)}>
                  Cancel deletion
                </button>
              </div>
            </div>
          )}
        </>
      )}
      {history !== null && <History w={w} page={history} />}
    </section>
  );
}
