// The activity view of one project: totals, the search bar, the timeline and the sidebar.
import { Component } from 'preact';
import { detail, evidenceWord, isoTime, localTime, marker, SESSION_LABEL, skillLabel, title } from '../feed';
import type { EvidenceFilter, FeedEvent } from '../types';
import type { Workspace } from '../workspace';
import { Disclosure } from './disclosure';

export function Totals({ w }: { w: Workspace }) {
  const t = w.counts.value;
  return (
    <section class="totals" aria-label="Activity totals">
      <Tile value={t.sessions} label="Sessions observed" />
      <Tile value={t.invocations} label="Skill invocations" />
      <Tile value={t.results} label="Results reported" />
    </section>
  );
}

function Tile({ value, label }: { value: number; label: string }) {
  return (
    <div class="tile">
      <strong>{value}</strong>
      <p>{label}</p>
    </div>
  );
}

export function SearchBar({ w }: { w: Workspace }) {
  return (
    <div class="search">
      <span class="field">
        <label for="skill-search">Find a skill</label>
        <input
          id="skill-search"
          type="search"
          placeholder="Skill name"
          maxLength={128}
          value={w.search.value}
          onInput={(e) => w.setSearch(e.currentTarget.value)}
        />
      </span>
      <span class="field">
        <label for="session-filter">Session</label>
        <select id="session-filter" value={w.session.value} onChange={(e) => w.setSession(e.currentTarget.value)}>
          <option value="">All sessions</option>
          {w.sessions.value.map((id) => (
            <option key={id} value={id}>
              {id.slice(0, 12)}
            </option>
          ))}
        </select>
      </span>
      <p class="count">{w.matchCount.value} matching records</p>
    </div>
  );
}

// An event never changes once recorded, so a poll renders only the rows that are new. A class rather
// than compat's memo: compat rewrites the props of every element the page renders.
class EventRow extends Component<{ event: FeedEvent }> {
  override shouldComponentUpdate(next: { event: FeedEvent }) {
    return next.event !== this.props.event;
  }

  override render() {
    const { event } = this.props;
    const text = detail(event.activity);
    const reported = event.evidence === 'reported';
    return (
      <li class={reported ? 'event reported' : 'event'}>
        <span class="marker" aria-hidden="true">
          {marker(event.activity.type)}
        </span>
        <div class="event-body">
          <p class="event-head">
            <span class="event-skill">{event.skill ?? SESSION_LABEL}</span>
            <time dateTime={isoTime(event.received_ms)}>{localTime(event.received_ms)}</time>
          </p>
          <p class="event-title">{title(event.activity)}</p>
          {text !== null && <p class="event-detail">{text}</p>}
          <p class="tags">
            <span class="tag evidence">{evidenceWord(event.evidence)}</span>
            <span class="tag">Session {event.session_id.slice(0, 8)}</span>
          </p>
        </div>
      </li>
    );
  }
}

export function ActivityTimeline({ w }: { w: Workspace }) {
  const shown = w.shown.value;
  return (
    <section class="timeline">
      <div class="timeline-head">
        <h3>Drovane</h3>
        <label for="evidence-filter" class="visually-hidden">
          Filter activity evidence
        </label>
        <select
          id="evidence-filter"
          value={w.evidence.value} 
          onChange={(e) => w.setEvidence(e.currentTarget.value as EvidenceFilter)}
        >
          <option value="all">All evidence</option>
          <option value="observed">Observed</option>
          <option value="reported">Reported</option>
        </select>
      </div>
      {shown.length === 0 ? (
        <div class="empty">
          <h4>{w.evidence.value === 'all' ? 'Ready when your agent is' : 'No matching activity yet'}</h4>
          <p class="muted">
            Start a Claude session in this project. Activity appears when a skill is invoked or a producer reports a
            result.
          </p>
        </div>
      ) : (
        <ol class="events" aria-label="Recorded drovane">
          {shown.map((e) => (
            <EventRow key={e.event_id} event={e} />
          ))}
        </ol>
      )}
      {w.hasMore.value && (
        <button type="button" class="button secondary more" onClick={w.showMore}>
          Show 100 more records
        </button>
      )}
    </section>
  );
}

export function InspectorSidebar({ w }: { w: Workspace }) {
  const skills = w.skills.value;
  return (
    <aside class="sidebar">
      <div class="box">
        <p class="eyebrow">CLEAR SIGNALS</p>
        <h4>Evidence, not guesswork.</h4>
        <p>
          <strong>Observed</strong> means the runtime emitted an event.
        </p>
        <p>
          <strong>Reported</strong> means a producer supplied a result. It is not independent verification.
        </p>
        <p>Loading instructions never means the work is complete.</p>
      </div>
      <div class="box">
        <h4>Discovered skills {skills.length}</h4>
        {skills.length === 0 ? (
          <p class="muted">No project skills discovered yet. Only approved folders are scanned.</p>
        ) : (
          <ul class="skills">
            {skills.map((s, i) => (
              <li key={i}>
                <span class="skill-name">{skillLabel(s)}</span>
                <span class="muted">
                  {s.source} · {s.version ?? 'Version unknown'}
                </span>
              </li>
            ))}
          </ul>
        )}
      </div>
      <div class="box">
        <h4>Filtered by design</h4>
        <p class="muted">
          No prompts, source code or tool output in this feed. Cloud uploads require explicit setup. Automatic sync is
          a separate opt-in. Local history expires after seven days when the journal is accessed.
        </p>
      </div>
    </aside>
  );
}

export function CollectionNotices({ w }: { w: Workspace }) {
  const { queued, dropped } = w.retry.value;
  const evicted = w.evicted.value;
  const diagnostics = w.diagnostics.value;
  return (
    <>
      {(queued !== 0 || dropped !== 0) && (
        <p class="banner notice" role="status">
          {queued} events waiting for local storage. {dropped} events could not be retained in the bounded queue.
        </p>
      )}
      {evicted !== 0 && (
        <p class="banner notice" role="status">
          {evicted} events were removed to keep local history bounded. This timeline may have gaps.
        </p>
      )}
      {diagnostics.length > 0 && (
        <Disclosure class="diagnostics" label={`Collection diagnostics (${diagnostics.length})`}>
          <ul>
            {diagnostics.map((d, i) => (
              <li key={i}>{d}</li>
            ))}
          </ul>
        </Disclosure>
      )}
    </>
  );
}
