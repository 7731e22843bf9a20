// The shapes the backend's answers take and the page's modules share, declared once so that no module
// has to import another for its types alone.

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

export interface Project {
  id: string;
  name: string;
  path: string;
  paused: boolean;
  hooksInstalled: boolean;
  pluginRoot: string | null;
}

export interface PublicState {
  projects?: Project[];
  selectedProjectId?: string | null;
}

export interface HookPreview {
  settingsPath: string;
  events: string[];
  command: string;
}

export interface InstalledSkill {
  name: string;
  version: string | null;
  files: number;
  digest: string;
  modified: boolean;
}

export interface PackagePreview {
  previewId: string;
  action: string;
  name: string;
  version: string | null;
  sourcePath: string;
  targetPath: string;
  files: string[];
  bytes: number;
}

export interface ReportPreview {
  command: string;
  inputExample: unknown;
}

export interface CloudStatus {
  enabled: boolean;
  automatic?: boolean;
  allowBalance?: boolean;
  gameId?: string | null;
  lastSync?: number | null;
  reason?: string | null;
  needsConsent?: boolean;
  [key: string]: unknown;
}

export interface Game {
  gameId?: unknown;
  id?: unknown;
  _id?: unknown;
  name?: unknown;
}

export interface Quote {
  enabled?: unknown;
  rateVersion?: unknown;
  eventUnitsPerRecord?: unknown;
}

export interface SyncResult {
  accepted: number;
  rejected: number;
  pending: number;
  excluded?: number;
  status: CloudStatus;
}

export interface HistoryPage {
  events?: FeedEvent[];
  nextCursor?: unknown;
}
