import { describe, expect, it } from 'vitest';
import {
  detail,
  filterEvents,
  isoTime,
  keepIfSame,
  localTime,
  marker,
  sessionIds,
  title,
  totals,
  type Filter,
} from '../src/feed';
import { event } from './support';

const FEED = [
  event(0, { session_id: 'sess-a-000000000000', skill: 'tollerwick:integration', evidence: 'observed' }),
  event(1, { session_id: 'sess-a-000000000000', skill: 'example:Design-Review', evidence: 'reported' }),
  event(2, { session_id: 'sess-b-000000000000', skill: null, evidence: 'observed', activity: { type: 'session_ended' } }),
  event(3, { session_id: 'sess-c-000000000000', skill: 'tollerwick:integration', evidence: 'reported' }),
];
const ALL: Filter = { evidence: 'all', search: '', session: '' };

describe('filterEvents', () => {
  it.each<[string, Partial<Filter>, string[]]>([
    ['nothing, newest first', {}, ['e3', 'e2', 'e1', 'e0']],
    ['observed evidence', { evidence: 'observed' }, ['e2', 'e0']],
    ['reported evidence', { evidence: 'reported' }, ['e3', 'e1']],
    ['one session', { session: 'sess-a-000000000000' }, ['e1', 'e0']],
    ['a search ignoring case', { search: 'DESIGN' }, ['e1']],
    ['"claude", which finds the skill-less event', { search: 'claude' }, ['e2']],
    ['a part of a skill name', { search: 'integ' }, ['e3', 'e0']],
    ['every filter at once', { evidence: 'reported', session: 'sess-c-000000000000', search: 'tollerwick' }, ['e3']],
    ['a search that finds nothing', { search: 'zzz' }, []],
  ])('filters by %s', (_label, filter, ids) => {
    expect(filterEvents(FEED, { ...ALL, ...filter }).map((e) => e.event_id)).toEqual(ids);
  });
});

describe('totals and sessions', () => {
  it('counts distinct sessions, invocations and results over the whole feed', () => {
    const feed = [
      ...FEED,
      event(4, { session_id: 'sess-a-000000000000', activity: { type: 'outcome_reported', outcome: 'passed' } }),
      event(5, { session_id: 'sess-b-000000000000', activity: { type: 'instructions_loaded' } }),
    ];
    expect(totals(feed)).toEqual({ sessions: 3, invocations: 3, results: 1 });
    expect(totals([])).toEqual({ sessions: 0, invocations: 0, results: 0 });
  });

  it('lists each session once, in order of first appearance', () => {
    const feed = [FEED[2], FEED[0], FEED[3], FEED[1], FEED[2]];
    expect(sessionIds(feed)).toEqual(['sess-b-000000000000', 'sess-a-000000000000', 'sess-c-000000000000']);
  });
});

describe('entry texts', () => {
  it.each([
    [{ type: 'invoked' }, '↗', 'Skill invoked', null],
    [{ type: 'instructions_loaded' }, '↗', 'Instructions loaded', 'The skill instructions loaded. Its work has no confirmed outcome yet.'],
    [{ type: 'invocation_failed' }, '↗', 'Invocation failed', 'The invocation failed. This does not describe later work in the session.'],
    [{ type: 'stage_reported', stage: 'checking' }, '↗', 'Stage: checking', null],
    [
      { type: 'outcome_reported', outcome: 'failed', checks_passed: 3, checks_failed: 2 },
      '✓',
      'Result reported: failed',
      '3 checks passed · 2 failed. Reported by the producer; not independently verified.',
    ],
    [{ type: 'session_started' }, '↗', 'Session started', null],
    [{ type: 'session_ended' }, '·', 'Session ended', 'Any work without a reported result remains unknown.'],
    [{ type: 'something_new' }, '↗', 'Activity observed', null],
  ])('%o has its marker, title and detail', (activity, mark, heading, text) => {
    expect([marker(activity.type), title(activity), detail(activity)]).toEqual([mark, heading, text]);
  });

  it('gives the local time with two-digit fields and the UTC timestamp', () => {
    const ms = Date.UTC(2026, 0, 2, 3, 4, 5, 678);
    expect(localTime(ms)).toBe(new Date(ms).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' }));
    expect(isoTime(ms)).toBe('2026-01-02T03:04:05.678Z');
  });
});

describe('keepIfSame', () => {
  it('keeps the held array for the same ids in the same order, and only then', () => {
    const held = [event(0), event(1)];
    expect(keepIfSame(held, [event(0), event(1)])).toBe(held);
    const cases = [[event(1), event(0)], [event(0)], [event(0), event(1), event(2)], []];
    for (const next of cases) expect(keepIfSame(held, next)).toBe(next);
    const empty: never[] = [];
    expect(keepIfSame(empty, [])).toBe(empty);
  });
});
