// The illustrative project the demo shows; nothing here comes from or goes to the backend.
import type { FeedEvent, Project, Skill } from './types';

export const DEMO_PROJECT_ID = 'demo';
const STEP_MS = 12_000;

export function demoProject(): Project {
  return {
    id: DEMO_PROJECT_ID,
    name: 'Bramblecot Cove',
    path: 'Example project · no filesystem access',
    paused: false,
    hooksInstalled: false,
    pluginRoot: null,
  };
}

const A = 'a31c070f-demo';
const B = 'b5f830ab-demo';
const INTEGRATION = 'tollerwick:integration';

const ROWS: ReadonlyArray<Omit<FeedEvent, 'event_id' | 'received_ms'>> = [
  { session_id: A, skill: INTEGRATION, evidence: 'observed', activity: { type: 'invoked' } },
  { session_id: A, skill: INTEGRATION, evidence: 'observed', activity: { type: 'instructions_loaded' } },
  { session_id: A, skill: INTEGRATION, evidence: 'reported', activity: { type: 'stage_reported', stage: 'checking' } },
  {
    session_id: A,
    skill: INTEGRATION,
    evidence: 'reported',
    activity: { type: 'outcome_reported', outcome: 'passed', checks_passed: 18, checks_failed: 0 },
  },
  { session_id: B, skill: 'example:design-review', evidence: 'observed', activity: { type: 'invoked' } },
  { session_id: B, skill: null, evidence: 'observed', activity: { type: 'session_ended' } },
];

export function demoEvents(now: number): FeedEvent[] {
  return ROWS.map((row, n) => ({ ...row, event_id: `demo-${n}`, received_ms: now - (ROWS.length - n) * STEP_MS }));
}

export function demoSkills(): Skill[] {
  return [
    { name: 'integration', namespace: 'tollerwick', source: 'plugin', version: null },
    { name: 'design-review', namespace: 'example', source: 'plugin', version: null },
  ];
}
