// Every fixed text the page shows, written out here word for word as the product's description gives it,
// beside the constant the page uses: a test that compares what the page shows with the page's own constant
// passes whatever the constant says, so a text reworded in the code fails here and nowhere else.
import { describe, expect, it } from 'vitest';
import { BROWSER_NOTE } from '../src/components/onboarding';
import {
  APPROVE_IN_BROWSER,
  CONNECTED_MESSAGE,
  ENTER_IN_DASHBOARD,
  LOGIN_EXPIRED,
  PREVIEW_SUBMIT,
  REMOVED_MESSAGE,
} from '../src/connection';
import { SESSION_LABEL } from '../src/feed';
import { DOWNLOADS_FALLBACK, RELEASE_UNAVAILABLE } from '../src/shell';
import { WEBSITE_ORIGIN } from '../src/site';
import {
  CLEARED,
  DEMO_SETTINGS_NOTICE,
  EXPORTED,
  HOOKS_INSTALLED,
  HOOKS_REMOVED,
  REFRESH_FAILED,
  START_FAILED,
} from '../src/workspace';

// The site's host is a setting of the build; the words around it are fixed.
const host = new URL(WEBSITE_ORIGIN).host;

const TEXTS: [string, string, string][] = [
  ['RELEASE_UNAVAILABLE', RELEASE_UNAVAILABLE, 'Release information is unavailable. Check the Drovane download page.'],
  ['DOWNLOADS_FALLBACK', DOWNLOADS_FALLBACK, `Visit ${host}/drovane/ for downloads and help.`],
  ['BROWSER_NOTE', BROWSER_NOTE, 'Browser preview. Folder selection and collection run in the desktop app.'],
  ['SESSION_LABEL', SESSION_LABEL, 'Claude session'],
  ['START_FAILED', START_FAILED, 'Local monitoring could not initialize. Your existing local records are kept.'],
  ['REFRESH_FAILED', REFRESH_FAILED, 'Could not read the local activity journal. Try refreshing.'],
  ['DEMO_SETTINGS_NOTICE', DEMO_SETTINGS_NOTICE, 'Demo mode does not read or change project settings.'],
  ['HOOKS_REMOVED', HOOKS_REMOVED, 'Monitor hooks removed. Unrelated settings were preserved.'],
  [
    'HOOKS_INSTALLED',
    HOOKS_INSTALLED,
    'Project hooks installed. Start a new Claude session in this project to collect drovane.',
  ],
  ['EXPORTED', EXPORTED, 'Local history exported to the file you selected.'],
  ['CLEARED', CLEARED, 'Local history and queued events cleared. Collection settings were kept.'],
  ['PREVIEW_SUBMIT', PREVIEW_SUBMIT, 'Launch Drovane to connect. This is a visual preview.'],
  ['LOGIN_EXPIRED', LOGIN_EXPIRED, 'Login expired. Connect again.'],
  ['CONNECTED_MESSAGE', CONNECTED_MESSAGE, 'Connected for this app. Cloud sharing still requires project consent.'],
  ['REMOVED_MESSAGE', REMOVED_MESSAGE, 'Drovane connection removed. Tavik is unchanged.'],
  ['ENTER_IN_DASHBOARD', ENTER_IN_DASHBOARD, 'Open Settings, then Desktop, in the dashboard and enter this code.'],
  ['APPROVE_IN_BROWSER', APPROVE_IN_BROWSER, 'Approve this code in your browser.'],
];

describe('fixed texts', () => {
  it.each(TEXTS)('%s reads as described', (_name, constant, words) => {
    expect(constant).toBe(words);
  });
});
