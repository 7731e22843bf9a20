// The activity feed as the page reads it: the pure derivations the timeline, the totals and the session
// selector show.
import type { Activity, EvidenceFilter, FeedEvent, Skill } from './types';

// Declared in the types module; still exported here for the readers that take them from this module.
export type { Activity, Evidence, EvidenceFilter, FeedEvent, Skill } from './types';

export const PAGE_SIZE = 100;
export const SESSION_LABEL = 'Claude session';

export interface Totals {
  sessions: number;
  invocations: number;
  results: number;
}

export interface Survey {
  totals: Totals;
  // Oldest first, as the feed is sent, so a session keeps its place as newer events arrive.
  sessions: string[];
}

// The totals and the session list in one walk: a poll at the cap brings 10,000 events.
export function survey(events: readonly FeedEvent[]): Survey {
  const sessions = new Set<string>();
  let invocations = 0;
  let results = 0;
  for (const e of events) {
    sessions.add(e.session_id);
    if (e.activity.type === 'invoked') invocations++;
    else if (e.activity.type === 'outcome_reported') results++;
  }
  return { totals: { sessions: sessions.size, invocations, results }, sessions: [...sessions] };
}

export function totals(events: readonly FeedEvent[]): Totals {
  return survey(events).totals;
}

export function sessionIds(events: readonly FeedEvent[]): string[] {
  return survey(events).sessions;
}

export interface Filter {
  evidence: EvidenceFilter;
  search: string;
  session: string;
}

export interface Matches {
  // Newest first, at most the limit asked for.
  shown: FeedEvent[];
  // Every match, shown or not.
  count: number;
}

// Builds only the rows that will be shown; the count still covers the whole feed.
export function matchEvents(events: readonly FeedEvent[], filter: Filter, limit: number): Matches {
  const needle = filter.search.toLowerCase();
  const shown: FeedEvent[] = [];
  if (filter.evidence === 'all' && filter.session === '' && needle === '') {
    for (let i = events.length - 1; i >= 0 && shown.length < limit; i--) shown.push(events[i]);
    return { shown, count: events.length };
  }
  let count = 0;
  for (let i = events.length - 1; i >= 0; i--) {
    const e = events[i];
    if (filter.evidence !== 'all' && e.evidence !== filter.evidence) continue;
    if (filter.session !== '' && e.session_id !== filter.session) continue;
    if (needle !== '' && !(e.skill ?? SESSION_LABEL).toLowerCase().includes(needle)) continue;
    if (count++ < limit) shown.push(e);
  }
  return { shown, count };
}

export function filterEvents(events: readonly FeedEvent[], filter: Filter): FeedEvent[] {
  return matchEvents(events, filter, Infinity).shown;
}

// A poll that brings the same events keeps the held array, so nothing derived from it recomputes.
export function keepIfSame(held: FeedEvent[], next: FeedEvent[]): FeedEvent[] {
  if (held.length !== next.length) return next;
  for (let i = 0; i < next.length; i++) if (held[i].event_id !== next[i].event_id) return next;
  return held;
}

export function marker(type: string): string {
  if (type === 'outcome_reported') return '✓';
  if (type === 'session_ended') return '·';
  return '↗';
}

export function title(activity: Activity): string {
  switch (activity.type) {
    case 'invoked':
      return 'Skill invoked';
    case 'instructions_loaded':
      return 'Instructions loaded';
    case 'invocation_failed':
      return 'Invocation failed';
    case 'stage_reported':
      return `Stage: ${activity.stage}`;
    case 'outcome_reported':
      return `Result reported: ${activity.outcome}`;
    case 'session_started':
      return 'Session started';
    case 'session_ended':
      return 'Session ended';
    default:
      return 'Activity observed';
  }
}

export function detail(activity: Activity): string | null {
  switch (activity.type) {
    case 'outcome_reported':
      return `${activity.checks_passed} checks passed · ${activity.checks_failed} failed. Reported by the producer; not independently verified.`;
    case 'instructions_loaded':
      return 'The skill instructions loaded. Its work has no confirmed outcome yet.';
    case 'session_ended':
      return 'Any work without a reported result remains unknown.';
    case 'invocation_failed':
      return 'The invocation failed. This does not describe later work in the session.';
    default:
      return null;
  }
}

export function evidenceWord(evidence: string): string {
  return evidence.charAt(0).toUpperCase() + evidence.slice(1);
}

// Built once: `toLocaleTimeString` with options builds a new formatter on every call, which made the
// timeline's rows the most expensive part of a poll.
const TIME_FORMAT = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
const NUMBER_FORMAT = new Intl.NumberFormat();

export function localTime(ms: number): string {
  return TIME_FORMAT.format(ms);
}

export function isoTime(ms: number): string {
  return new Date(ms).toISOString();
}

export function groupedNumber(n: number): string {
  return NUMBER_FORMAT.format(n);
}

export function skillLabel(skill: Skill): string {
  return skill.namespace ? `${skill.namespace}:${skill.name}` : skill.name;
}
