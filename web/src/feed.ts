// The activity feed as the page reads it: event and skill shapes, and the pure derivations the
// timeline, the totals and the session selector show.

export type Evidence = 'observed' | 'reported';
export type EvidenceFilter = 'all' | Evidence;

export interface Activity {
  type: string;
  stage?: string;
  outcome?: string;
  checks_passed?: number;
  checks_failed?: number;
}

export interface FeedEvent {
  event_id: string;
  session_id: string;
  skill: string | null;
  received_ms: number;
  evidence: string;
  activity: Activity;
}

export interface Skill {
  name: string;
  namespace: string | null;
  source: string;
  version: string | null;
}

export const PAGE_SIZE = 100;
export const SESSION_LABEL = 'Claude session';

export interface Totals {
  sessions: number;
  invocations: number;
  results: number;
}

export function totals(events: readonly FeedEvent[]): Totals {
  const sessions = new Set<string>();
  let invocations = 0;
  let results = 0;
  for (const e of events) {
    sessions.add(e.session_id);
    if (e.activity.type === 'invoked') invocations++;
    else if (e.activity.type === 'outcome_reported') results++;
  }
  return { sessions: sessions.size, invocations, results };
}

// Oldest first, as the feed is sent, so a session keeps its place as newer events arrive.
export function sessionIds(events: readonly FeedEvent[]): string[] {
  const seen = new Set<string>();
  for (const e of events) seen.add(e.session_id);
  return [...seen];
}

export interface Filter {
  evidence: EvidenceFilter;
  search: string;
  session: string;
}

export function filterEvents(events: readonly FeedEvent[], filter: Filter): FeedEvent[] {
  const needle = filter.search.toLowerCase();
  const kept: FeedEvent[] = [];
  for (let i = events.length - 1; i >= 0; i--) {
    const e = events[i];
    if (filter.evidence !== 'all' && e.evidence !== filter.evidence) continue;
    if (filter.session !== '' && e.session_id !== filter.session) continue;
    if (needle !== '' && !(e.skill ?? SESSION_LABEL).toLowerCase().includes(needle)) continue;
    kept.push(e);
  }
  return kept;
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
