// The page's flows in a real browser: preview, demo and the desktop mode over a scripted bridge, each
// under the app's policy with no console error allowed. Prints "N passed, N failed" last.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { PAGE_DIST, REPO_DIR, launchBrowser, newPage, servePage, watchPage } from './harness.mjs';
import { HOOK_EVENTS, event, installMockBridge } from './mock_bridge.mjs';

const ARTIFACTS = process.env.DROVANE_E2E_ARTIFACTS || join(REPO_DIR, 'build', 'web-artifacts');
const WIDTHS = [960, 720, 600, 480, 400];
const START = Date.UTC(2026, 2, 14, 9, 30, 0);
const PAGE_FILES = ['/', '/assets/app.js', '/assets/app.css'];

const ALPHA = { id: '1d0c4f5e-8a57-4b1e-9a3c-5b7f0e2d6a11', name: 'alpha', path: '/home/dev/alpha' };
const BETA = { id: '7f3e9b20-4c6d-4e8f-b1a2-c3d4e5f60718', name: 'beta', path: '/home/dev/beta' };
const SESSION_1 = 'a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90';
const SESSION_2 = 'f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f';

class Failure extends Error {}

function check(ok, what) {
  if (!ok) throw new Failure(what);
}

// Waits for a condition with a generous deadline: it bounds a failure, it never decides a pass.
async function eventually(probe, what, ms = 15_000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (err) {
      last = err.message;
    }
    if (Date.now() > end) throw new Failure(`${what} (last: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const button = (page, name) => page.getByRole('button', { name, exact: true });
const timeline = (page) => page.getByRole('list', { name: 'Recorded drovane' }).getByRole('listitem');
const calls = (page) => page.evaluate(() => window.__mock.calls.map((c) => ({ cmd: c.cmd, args: c.args })));

async function rows(page, count, what) {
  await eventually(async () => (await timeline(page).count()) === count, `${what}: ${count} timeline entries`);
  return timeline(page).allInnerTexts();
}

// Reads one tile of "Activity totals" whichever side of its label the number sits.
async function totals(page) {
  const text = await page.getByLabel('Activity totals').innerText();
  const tile = (label) => {
    const m = new RegExp(`(\\d+)\\s*${label}|${label}\\s*(\\d+)`).exec(text);
    return m ? Number(m[1] ?? m[2]) : NaN;
  };
  return [tile('Sessions observed'), tile('Skill invocations'), tile('Results reported')];
}

// `into` names what must be in sight at every width, for a part of the workspace below its fold.
async function screenshots(page, name, into = null) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const size = page.viewportSize();
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 900 });
    if (into) await into.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(ARTIFACTS, `${name}-${width}.png`), fullPage: true });
  }
  await page.setViewportSize(size);
}

async function openDesktop(browser, server, config = {}) {
  const page = await newPage(browser);
  const problems = await watchPage(page);
  await page.clock.install({ time: START });
  await page.addInitScript(installMockBridge, { hookEvents: HOOK_EVENTS, ...config });
  await page.goto(server.url);
  return { page, problems };
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test('browser preview shows no desktop controls, calls nothing and arms no timer', async (browser, server) => {
  const page = await newPage(browser);
  const problems = await watchPage(page);
  await page.clock.install({ time: START });
  // Counts timers over the fake clock: intervals ever armed, timeouts still pending.
  await page.addInitScript(() => {
    const pending = new Set();
    const t = { intervals: 0, pending };
    const { setTimeout: st, clearTimeout: ct, setInterval: si } = window;
    window.setTimeout = (fn, ms, ...rest) => {
      const id = st((...a) => {
        pending.delete(id);
        typeof fn === 'function' ? fn(...a) : undefined;
      }, ms, ...rest);
      pending.add(id);
      return id;
    };
    window.clearTimeout = (id) => {
      pending.delete(id);
      ct(id);
    };
    window.setInterval = (...a) => {
      t.intervals += 1;
      return si(...a);
    };
    window.__timers = t;
  });
  server.requests.length = 0;
  await page.goto(server.url);

  await page.getByText('Browser preview. Folder selection and collection run in the desktop app.').waitFor();
  await page.getByRole('heading', { name: 'Your projects. Your machine.' }).waitFor();
  await button(page, 'Explore the demo').waitFor();
  for (const name of ['×', 'Hide Drovane', 'Check for updates', 'Downloads and help', 'Choose project folder']) {
    check((await button(page, name).count()) === 0, `preview shows "${name}"`);
  }

  // A bridge that turns up after the page loaded is never used: the mode was fixed at load.
  await page.evaluate(() => {
    window.__late = [];
    window.__drovane = { invoke: (cmd) => (window.__late.push(cmd), Promise.resolve({ ok: true, value: null })) };
  });
  await page.clock.runFor(60_000);
  const after = await page.evaluate(() => ({
    intervals: window.__timers.intervals,
    pending: window.__timers.pending.size,
    late: window.__late,
  }));
  check(after.intervals === 0, `preview armed ${after.intervals} interval(s)`);
  check(after.pending === 0, `preview left ${after.pending} timer(s) pending after 60 s`);
  check(after.late.length === 0, `preview called ${after.late.join(', ')}`);
  const foreign = server.requests.filter((p) => !PAGE_FILES.includes(p));
  check(foreign.length === 0, `preview asked for ${foreign.join(', ')}`);
  return problems;
});

test('the demo shows its illustrative project without calling the backend', async (browser, server) => {
  const { page, problems } = await openDesktop(browser, server);
  await button(page, 'Explore the demo').click();
  await page.getByText('Illustrative activity only. No sessions or files are being monitored.').waitFor();
  await page.getByText('Preview', { exact: true }).waitFor();
  check(
    (await page.getByRole('combobox', { name: 'Project' }).innerText()).includes('Bramblecot Cove'),
    'demo project in the selector',
  );
  const before = (await calls(page)).length;

  const shown = await rows(page, 6, 'demo');
  check(shown[0].includes('Session ended') && shown[0].includes('Claude session'), `newest demo entry: ${shown[0]}`);
  check(shown.some((r) => r.includes('Result reported: passed') && r.includes('18 checks passed')), 'demo result');
  const [sessions, invocations, results] = await totals(page);
  check(sessions === 2 && invocations === 2 && results === 1, `demo totals ${sessions}/${invocations}/${results}`);

  for (const hidden of ['Add folder', 'Manage skills', 'Cloud history']) {
    check((await button(page, hidden).count()) === 0, `demo shows "${hidden}"`);
  }
  await button(page, 'Project settings').click();
  await button(page, 'Pause collection').click();
  await button(page, 'Resume collection').waitFor();
  await button(page, 'Set up Claude hooks').click();
  await page.getByText('Demo mode does not read or change project settings.').waitFor();

  await page.clock.runFor(4_000);
  const during = (await calls(page)).slice(before).filter((c) => c.cmd !== 'monitor_cloud_tick');
  check(during.length === 0, `the demo called ${during.map((c) => c.cmd).join(', ')}`);

  await button(page, 'Exit demo').click();
  await page.getByRole('heading', { name: 'Your projects. Your machine.' }).waitFor();
  check((await page.getByText('Demo data').count()) === 0, 'demo banner left behind');
  return problems;
});

test('desktop: add, install, watch, filter, switch, pause, export, clear and forget', async (browser, server) => {
  const betaEvents = [
    event({ session: SESSION_2, skill: 'beta-only', at: START - 60_000 }),
    event({ session: SESSION_2, skill: 'beta-only', type: 'instructions_loaded', at: START - 59_000 }),
  ];
  const { page, problems } = await openDesktop(browser, server, {
    picks: [ALPHA, BETA],
    events: { [BETA.id]: betaEvents },
  });
  const notice = (text) => page.getByRole('status').filter({ hasText: text }).waitFor();

  // Start and onboarding.
  await page.getByRole('heading', { name: 'Your projects. Your machine.' }).waitFor();
  await button(page, 'Hide Drovane').waitFor();
  await button(page, 'Check for updates').waitFor();
  check(
    (await page.getByText('Browser preview. Folder selection and collection run in the desktop app.').count()) === 0,
    'desktop shows the preview note',
  );
  await screenshots(page, 'onboarding');

  // Adding the first folder opens its workspace.
  await button(page, 'Choose project folder').click();
  const selector = page.getByRole('combobox', { name: 'Project' });
  await eventually(async () => (await selector.inputValue()) === ALPHA.id, 'alpha selected');
  await page.getByText('Setup needed', { exact: true }).waitFor();
  await page.getByText('One local setup step').waitFor();

  // A failing action shows the backend's text; the next try goes through.
  await page.evaluate(() => window.__mock.failNext('monitor_hook_preview', 'Settings file is not valid JSON'));
  await button(page, 'Review setup').click();
  await page.getByRole('alert').filter({ hasText: 'Settings file is not valid JSON' }).waitFor();
  await button(page, 'Review setup').click();
  const review = page.getByLabel('Review Claude hook changes');
  await review.getByText(HOOK_EVENTS.join(', ')).waitFor();
  await review.getByText(`${ALPHA.path}/.claude/settings.local.json`).waitFor();
  check((await page.getByRole('alert').count()) === 0, 'the error banner outlived the next action');
  await button(page, 'Install project hooks').click();
  await notice('Project hooks installed. Start a new Claude session in this project to collect drovane.');
  await page.getByText('Ready for hooks', { exact: true }).waitFor();
  check((await page.evaluate((id) => window.__mock.project(id).hooksInstalled, ALPHA.id)) === true, 'installed');
  await page.getByText('Ready when your agent is').waitFor();

  // The live feed grows with each poll, newest first.
  const record = (events) => page.evaluate(([id, e]) => window.__mock.record(id, e), [ALPHA.id, events]);
  await record([
    event({ session: SESSION_1, type: 'session_started', at: START + 500 }),
    event({ session: SESSION_1, skill: 'lint', at: START + 1_000 }),
    event({ session: SESSION_1, skill: 'lint', type: 'instructions_loaded', at: START + 2_000 }),
  ]);
  await page.clock.runFor(1_500);
  await rows(page, 3, 'first poll');
  await record([
    event({ session: SESSION_2, skill: 'deploy', at: START + 3_000 }),
    event({
      session: SESSION_2,
      skill: 'deploy',
      type: 'outcome_reported',
      evidence: 'reported',
      outcome: 'failed',
      checks_passed: 4,
      checks_failed: 2,
      at: START + 4_000,
    }),
  ]);
  await page.clock.runFor(1_500);
  const live = await rows(page, 5, 'second poll');
  check(live[0].includes('Result reported: failed') && live[0].includes('4 checks passed · 2 failed'), live[0]);
  check(live[0].includes(`Session ${SESSION_2.slice(0, 8)}`) && live[0].includes('Reported'), live[0]);
  check(live.at(-1).includes('Claude session') && live.at(-1).includes('Session started'), live.at(-1));
  const [sessions, invocations, results] = await totals(page);
  check(sessions === 2 && invocations === 2 && results === 1, `totals ${sessions}/${invocations}/${results}`);
  await screenshots(page, 'workspace');

  // Filters narrow the held feed.
  const evidence = page.getByRole('combobox', { name: 'Filter activity evidence' });
  await evidence.selectOption({ label: 'Reported' });
  check((await rows(page, 1, 'reported only'))[0].includes('deploy'), 'reported entry');
  await evidence.selectOption({ label: 'Observed' });
  await rows(page, 4, 'observed only');
  await evidence.selectOption({ label: 'All evidence' });
  const search = page.getByPlaceholder('Skill name');
  await search.fill('LIN');
  await rows(page, 2, 'search "LIN"');
  await page.getByText('2 matching records').waitFor();
  await search.fill('claude');
  check((await rows(page, 1, 'search "claude"'))[0].includes('Session started'), 'the sessionless entry');
  await search.fill('');
  const session = page.getByRole('combobox', { name: 'Session', exact: true });
  const labels = await session.locator('option').allInnerTexts();
  check(
    JSON.stringify(labels.map((l) => l.trim())) ===
      JSON.stringify(['All sessions', SESSION_1.slice(0, 12), SESSION_2.slice(0, 12)]),
    `session entries ${labels}`,
  );
  await session.selectOption({ label: SESSION_2.slice(0, 12) });
  const second = await rows(page, 2, 'second session');
  check(second.every((r) => r.includes(`Session ${SESSION_2.slice(0, 8)}`)), 'session filter');
  await evidence.selectOption({ label: 'Reported' });
  await search.fill('lint');
  await page.getByText('No matching activity yet').waitFor();
  await evidence.selectOption({ label: 'All evidence' });
  await page.getByText('Ready when your agent is').waitFor();
  await search.fill('');
  await session.selectOption({ label: 'All sessions' });
  await rows(page, 5, 'filters cleared');

  // A second folder shows only its own rows, even when the first one's feed answers late; switching back
  // shows only the first one's.
  const asked = await page.evaluate(() => window.__mock.count('monitor_feed'));
  await page.evaluate(() => window.__mock.hold('monitor_feed'));
  await page.clock.runFor(1_500);
  await eventually(() => page.evaluate((n) => window.__mock.count('monitor_feed') > n, asked), 'a poll in flight');
  await button(page, 'Add folder').click();
  await eventually(async () => (await selector.inputValue()) === BETA.id, 'beta selected');
  await page.evaluate(() => {
    window.__sawStale = false;
    const look = () => {
      const list = document.querySelector('[aria-label="Recorded drovane"]');
      if (list && list.textContent.includes('lint')) window.__sawStale = true;
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    look();
  });
  await page.evaluate(() => window.__mock.release('monitor_feed'));
  await page.clock.runFor(1_500);
  const beta = await rows(page, 2, 'beta');
  check(!(await page.evaluate(() => window.__sawStale)), "the first project's late feed was shown under the second");
  check(beta.every((r) => r.includes('beta-only')), `beta rows ${beta}`);
  await selector.selectOption(ALPHA.id);
  const alpha = await rows(page, 5, 'alpha again');
  check(!alpha.some((r) => r.includes('beta-only')), 'beta rows under alpha');
  const selects = (await calls(page)).filter((c) => c.cmd === 'monitor_select_project');
  check(selects.at(-1)?.args?.projectId === ALPHA.id, `select call ${JSON.stringify(selects.at(-1))}`);

  // Pause.
  await button(page, 'Project settings').click();
  const settings = page.getByLabel('Project monitoring settings');
  await settings.getByText(ALPHA.path).waitFor();
  await button(page, 'Pause collection').click();
  await button(page, 'Resume collection').waitFor();
  await page.getByText('Collection paused', { exact: true }).waitFor();
  const pause = (await calls(page)).filter((c) => c.cmd === 'monitor_set_paused').at(-1);
  check(pause?.args?.projectId === ALPHA.id && pause.args.paused === true, `pause call ${JSON.stringify(pause)}`);

  // Export.
  await button(page, 'Export local history').click();
  await notice('Local history exported to the file you selected.');

  // Clear, after a first thought.
  await button(page, 'Clear history…').click();
  const clearing = page.getByRole('group', { name: 'Confirm clearing local history' });
  await button(clearing, 'Keep history').click();
  check((await clearing.count()) === 0, 'the clear confirmation stayed');
  check((await page.evaluate(() => window.__mock.count('monitor_clear_history'))) === 0, 'kept history cleared');
  await button(page, 'Clear history…').click();
  await button(clearing, 'Delete local history').click();
  await notice('Local history and queued events cleared. Collection settings were kept.');
  await page.getByText('Ready when your agent is').waitFor();
  await page.clock.runFor(1_500);
  check((await timeline(page).count()) === 0, 'cleared rows came back');

  // Forget: only after the hooks are gone.
  await settings.getByText('Remove monitor hooks before forgetting a project.').waitFor();
  check(await button(page, 'Forget project…').isDisabled(), '"Forget project…" enabled with hooks installed');
  await button(page, 'Remove monitor hooks').click();
  await notice('Monitor hooks removed. Unrelated settings were preserved.');
  await eventually(() => button(page, 'Forget project…').isEnabled(), '"Forget project…" enabled');
  await button(page, 'Forget project…').click();
  const forgetting = page.getByRole('group', { name: 'Confirm forgetting project' });
  await forgetting.getByText(`Forget ${ALPHA.name} and delete its local activity and queued events?`).waitFor();
  await button(forgetting, 'Forget and delete local activity').click();
  await eventually(async () => (await selector.inputValue()) === BETA.id, 'beta selected after forgetting');
  check((await selector.locator('option').allInnerTexts()).every((o) => o.trim() !== ALPHA.name), 'alpha listed');
  check((await page.getByLabel('Project monitoring settings').count()) === 0, 'settings panel stayed open');
  await rows(page, 2, 'beta after forgetting');

  // Every call was one the backend knows, with the arguments it reads.
  const all = await calls(page);
  const noArgs = new Set(['monitor_status', 'monitor_pick_project', 'monitor_cloud_tick', 'closeWindow']);
  for (const c of all) {
    if (noArgs.has(c.cmd)) check(c.args === undefined, `${c.cmd} got ${JSON.stringify(c.args)}`);
    else check(typeof c.args?.projectId === 'string', `${c.cmd} without a projectId`);
  }
  return problems;
});

const KEY = 'tvk_live_e2e-secret-4711';
const CONNECTED = 'Connected for this app. Cloud sharing still requires project consent.';
const dialog = (page) => page.getByRole('dialog', { name: 'Drovane account connection' });
const pollCalls = (page) => page.evaluate(() => window.__mock.calls.filter((c) => c.cmd === 'poll_login').map((c) => c.at));

// Every console line the page writes, so a test can show the key never reached one.
function consoleLines(page) {
  const lines = [];
  page.on('console', (msg) => lines.push(msg.text()));
  return lines;
}

async function openDialog(page) {
  await button(page, 'Account connection').click();
  await dialog(page).waitFor();
}

test('account: an API key, refused by the form until valid, Escape and the backdrop keep the dialog, disconnect', async (browser, server) => {
  const { page, problems } = await openDesktop(browser, server, { projects: [ALPHA], selectedProjectId: ALPHA.id });
  const lines = consoleLines(page);
  await openDialog(page);
  const d = dialog(page);
  await page.getByRole('radio', { name: 'Sign in to Tollerwick' }).waitFor();
  check(await page.getByRole('radio', { name: 'Sign in to Tollerwick' }).isChecked(), 'sign-in is the first mode');
  await button(d, 'Connect Drovane').waitFor();
  await screenshots(page, 'dialog-form');

  // Only its "×" closes it.
  await page.keyboard.press('Escape');
  await page.mouse.click(4, 4);
  await page.clock.runFor(100);
  check(await d.isVisible(), 'Escape or a click on the backdrop closed the dialog');
  // Nothing behind the dialog takes the keyboard's focus.
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab');
    const outside = await page.evaluate(() => {
      const at = document.activeElement;
      return at && at !== document.body && !at.closest('[role="dialog"]') ? at.outerHTML.slice(0, 80) : null;
    });
    check(outside === null, `focus left the dialog for ${outside}`);
  }

  await page.getByRole('radio', { name: 'Tollerwick account API key' }).check();
  const key = page.getByPlaceholder('tvk_live_…');
  check((await key.getAttribute('type')) === 'password', 'the key field shows what is typed');
  check((await key.getAttribute('autocomplete')) === 'off', 'the key field completes automatically');
  await screenshots(page, 'dialog-key');

  // The browser's own validation stops an empty key and an origin that is no web address.
  await button(d, 'Save connection').click();
  check(await key.evaluate((el) => el.matches(':invalid')), 'an empty key passed as valid');
  await page.getByText('Server settings').click();
  const api = page.getByLabel('API origin');
  check((await api.inputValue()) === 'https://api.example.com', `default API origin ${await api.inputValue()}`);
  check((await page.getByLabel('Dashboard origin').inputValue()) === 'https://dashboard.example.com', 'default dashboard origin');
  await key.fill(KEY);
  await api.fill('not a web address');
  await button(d, 'Save connection').click();
  await page.getByLabel('Dashboard origin').fill('');
  await button(d, 'Save connection').click();
  await page.clock.runFor(100);
  check((await page.evaluate(() => window.__mock.count('save_connection'))) === 0, 'an invalid form was submitted');

  // A refused key keeps what the user typed and shows the backend's text whole.
  await api.fill('http://127.0.0.1:8790');
  await page.getByLabel('Dashboard origin').fill('http://127.0.0.1:8791');
  await key.fill('not-a-key');
  await button(d, 'Save connection').click();
  await d.getByRole('alert').filter({ hasText: 'Enter the credentials required for this connection mode' }).waitFor();
  check((await key.inputValue()) === 'not-a-key', 'a failed save emptied the key');

  await key.fill(KEY);
  await button(d, 'Save connection').click();
  await d.getByRole('status').filter({ hasText: CONNECTED }).waitFor();
  await d.getByText('Connected to Tollerwick for Drovane.').waitFor();
  const saved = await page.evaluate(() => window.__mock.connection());
  check(saved.token === KEY && saved.base === 'http://127.0.0.1:8790' && saved.mode === 'key', `saved ${JSON.stringify(saved)}`);
  check(!lines.some((l) => l.includes(KEY)), 'the key reached the console');
  check((await page.locator('input[type="password"]').count()) === 0, 'the key field outlived the connection');
  await screenshots(page, 'dialog-connected');

  // Reopening shows the same state without reading the saved connection again.
  await button(d, 'Close account connection').click();
  check((await d.count()) === 0, '"×" did not close the dialog');
  await openDialog(page);
  await d.getByText('Connected to Tollerwick for Drovane.').waitFor();
  check((await page.evaluate(() => window.__mock.count('settings'))) === 1, 'the saved connection was read twice');

  await page.evaluate(() => window.__mock.failNext('open_dashboard', 'Could not open browser'));
  await button(d, 'Manage access').click();
  await d.getByRole('alert').filter({ hasText: 'Could not open browser' }).waitFor();

  await button(d, 'Disconnect this app').click();
  await d.getByRole('status').filter({ hasText: 'Drovane connection removed. Tavik is unchanged.' }).waitFor();
  // The form comes back as the user left it, in key mode and with an empty key.
  await button(d, 'Save connection').waitFor();
  check((await key.inputValue()) === '', 'the key came back after disconnecting');
  check((await page.evaluate(() => window.__mock.connection())) === null, 'the connection stayed saved');
  await screenshots(page, 'dialog-disconnected');
  return problems;
});

test('account: sign in by a code, approved in the browser, and a code that expires', async (browser, server) => {
  const { page, problems } = await openDesktop(browser, server, { browserOpened: false });
  await openDialog(page);
  const d = dialog(page);
  await button(d, 'Connect Drovane').click();
  await d.getByText('Match this code in your browser').waitFor();
  await d.getByText('4F2A-91C0').waitFor();
  await d.getByText('Open Settings, then Desktop, in the dashboard and enter this code.').waitFor();
  check(await button(d, 'Waiting for approval…').isDisabled(), 'submit enabled while a code is shown');
  check(await page.getByRole('radio', { name: 'Tollerwick account API key' }).isDisabled(), 'mode choice enabled');
  await screenshots(page, 'dialog-code');

  // The sign-in goes on while the dialog is closed; reopening shows the same code.
  await button(d, 'Close account connection').click();
  await page.clock.runFor(5_000);
  await eventually(async () => (await pollCalls(page)).length === 1, 'the first poll');
  await openDialog(page);
  await d.getByText('4F2A-91C0').waitFor();
  await page.evaluate(() => window.__mock.approve());
  await page.clock.runFor(5_000);
  await d.getByText('Connected to Tollerwick for Drovane.').waitFor();
  await d.getByRole('status').filter({ hasText: CONNECTED }).waitFor();
  await page.clock.runFor(30_000);
  check((await pollCalls(page)).length === 2, `polled ${(await pollCalls(page)).length} times`);

  // A code nobody approves is polled until it expires, and the last look calls nothing.
  await button(d, 'Disconnect this app').click();
  await button(d, 'Connect Drovane').click();
  await d.getByText('4F2A-91C0').waitFor();
  const shownAt = await page.evaluate(() => Date.now());
  const before = (await pollCalls(page)).length;
  for (let i = 0; i < 122; i++) await page.clock.runFor(5_000);
  await d.getByRole('alert').filter({ hasText: 'Login expired. Connect again.' }).waitFor();
  check((await d.getByText('enter this code', { exact: false }).count()) === 0, 'the code instruction outlived the code');
  const polls = (await pollCalls(page)).slice(before);
  check(polls.length >= 100 && polls.length <= 120, `${polls.length} polls for a 600 s code`);
  check(polls.every((at) => at <= shownAt + 600_000), 'polled after the code expired');
  await button(d, 'Connect Drovane').waitFor();
  await screenshots(page, 'dialog-expired');
  return problems;
});

test('cloud: load games, choose, consent, enable, sync, page through history and delete', async (browser, server) => {
  const recorded = Array.from({ length: 150 }, (_, n) =>
    event({ session: SESSION_1, skill: n % 2 ? 'lint' : null, type: n % 2 ? 'invoked' : 'session_started', at: START - 600_000 + n * 1_000 }),
  );
  const { page, problems } = await openDesktop(browser, server, {
    projects: [{ ...ALPHA, hooksInstalled: true }],
    selectedProjectId: ALPHA.id,
    events: { [ALPHA.id]: recorded },
    connected: true,
  });
  const notice = (text) => page.getByRole('status').filter({ hasText: text }).waitFor();
  const toggle = button(page, 'Cloud history');
  await toggle.click();
  const panel = page.getByLabel('Cloud history settings');
  await panel.getByRole('heading', { name: 'Share drovane with your studio' }).waitFor();
  check((await toggle.getAttribute('aria-expanded')) === 'true', 'the toggle does not report the open panel');
  const enable = button(panel, 'Enable cloud sharing');
  check(await enable.isDisabled(), 'enable without a game');
  await screenshots(page, 'cloud-setup');

  await button(panel, 'Load my games').click();
  const games = panel.getByRole('combobox', { name: 'Destination game' });
  await games.waitFor();
  const options = (await games.locator('option').allInnerTexts()).map((o) => o.trim());
  check(JSON.stringify(options) === JSON.stringify(['Choose a game', 'Harbour Lights', 'Old Mill']), `games ${options}`);
  await games.selectOption({ label: 'Old Mill' });
  await panel.getByText('1,000 weighted events per new record', { exact: false }).waitFor();
  check(await enable.isDisabled(), 'enable without consent');
  const consent = panel.getByRole('checkbox', { name: 'I agree to share this project’s filtered activity with the selected game’s studio.' });
  await consent.check();
  check(await enable.isEnabled(), 'enable stays disabled with game, quote and consent');
  await screenshots(page, 'cloud-consent');
  // Another game drops the consent.
  await games.selectOption({ label: 'Harbour Lights' });
  await eventually(async () => !(await consent.isChecked()), 'consent dropped with another game');
  await games.selectOption({ label: 'Old Mill' });
  await panel.getByText('1,000 weighted events per new record', { exact: false }).waitFor();
  await consent.check();
  await enable.click();
  await button(panel, 'Sync now').waitFor();
  await page.getByText('Cloud sharing enabled', { exact: true }).waitFor();
  await panel.getByText('Destination game: g-2').waitFor();
  await panel.getByText('Last sync: Not synced yet', { exact: false }).waitFor();
  const enabled = (await calls(page)).filter((c) => c.cmd === 'monitor_cloud_enable').at(-1);
  check(
    JSON.stringify(enabled.args) === JSON.stringify({ projectId: ALPHA.id, gameId: 'g-2', rateVersion: '2026-03', allowBalance: false }),
    `enable call ${JSON.stringify(enabled.args)}`,
  );
  await screenshots(page, 'cloud-enabled');

  await button(panel, 'Sync now').click();
  await notice('100 accepted · 0 rejected · 50 pending · 0 outside the upload time window. Sync again to send another batch.');
  await button(panel, 'Sync now').click();
  await notice('50 accepted · 0 rejected · 0 pending · 0 outside the upload time window. No events pending.');
  check((await panel.getByText('Not synced yet', { exact: false }).count()) === 0, 'last sync not shown');

  // A status the service refuses is shown in the panel's own words.
  await page.evaluate(() =>
    window.__mock.failNext('monitor_cloud_sync', 'Server returned HTTP 402. Check connection, permissions and balance.'),
  );
  await button(panel, 'Sync now').click();
  await page
    .getByRole('alert')
    .filter({ hasText: 'Sync could not use your allowance or prepaid balance. Review Billing in Tollerwick; local collection is unaffected.' })
    .waitFor();

  await panel.getByRole('checkbox', { name: /Automatically sync while Tollerwick is running/ }).check();
  await eventually(() => page.evaluate((id) => window.__mock.cloud(id).automatic, ALPHA.id), 'automatic sync on');

  await button(panel, 'View cloud history').click();
  await panel.getByRole('heading', { name: 'Cloud events (oldest first, up to 100 per page)' }).waitFor();
  const shared = panel.locator('.cloud-events li');
  await eventually(async () => (await shared.count()) === 100, 'first history page');
  const first = await shared.first().innerText();
  check(first.includes(' · Session · Session started'), `first shared line ${first}`);
  await screenshots(page, 'cloud-history', shared.last());
  await button(panel, 'Next 100 events').click();
  await eventually(async () => (await shared.count()) === 50, 'second history page');
  check((await button(panel, 'Next 100 events').count()) === 0, 'a next page after the last');
  check((await shared.nth(1).innerText()).includes(' · lint · Skill invoked'), 'a skill line');

  // A sync drops the shown page and says where the newest ones are.
  await button(panel, 'Sync now').click();
  await notice('0 accepted · 0 rejected · 0 pending · 0 outside the upload time window. No events pending. View cloud history to see the latest shared events.');
  check((await shared.count()) === 0, 'the history page outlived a sync');

  await button(panel, 'Delete cloud history…').click();
  const confirm = page.getByRole('group', { name: 'Confirm cloud deletion' });
  await button(confirm, 'Cancel deletion').click();
  check((await confirm.count()) === 0, 'the deletion confirmation stayed');
  await button(panel, 'Delete cloud history…').click();
  await screenshots(page, 'cloud-delete', confirm);
  await button(confirm, 'Delete shared events').click();
  await notice('150 cloud events deleted. Sync is disabled.');
  await panel.getByRole('status').filter({ hasText: 'Cloud history deleted; sync is disabled' }).waitFor();
  await button(panel, 'Load my games').waitFor();
  await page.getByText('On this device', { exact: true }).waitFor();
  await screenshots(page, 'cloud-deleted', enable);

  // The panel sends a signed-out user to the account dialog.
  await button(panel, 'Connect this app’s account').click();
  await dialog(page).waitFor();
  await button(dialog(page), 'Close account connection').click();
  await toggle.click();
  check((await panel.count()) === 0, 'the panel stayed open');
  return problems;
});

// Names at the longest the backend lets through, none with a place to break.
const fill = (prefix, length, ch) => prefix + ch.repeat(length - prefix.length);
const LONG = {
  folder: fill('folder-name-without-a-break-', 184, 'w'),
  package: fill('package-name-at-the-limit-', 64, 'p'),
  modified: fill('modified-package-at-the-limit-', 64, 'm'),
  namespace: fill('namespace-at-the-limit-', 64, 'n'),
  version: fill('1.0.0-rc.', 64, '9'),
  skill: fill('namespace-at-the-limit:event-skill-', 128, 's'),
  game: fill('Game-name-without-a-break-', 300, 'g'),
  gameId: fill('game-id-', 64, '7'),
  error: fill('Error:', 2_000, 'e'),
};

function longFixture() {
  const project = {
    id: ALPHA.id,
    name: LONG.folder,
    path: `/home/dev/${LONG.folder}/${LONG.folder}`,
    hooksInstalled: false,
  };
  const events = [
    event({ session: SESSION_1, type: 'session_started', at: START - 9_000 }),
    event({ session: SESSION_1, skill: LONG.skill, at: START - 8_000 }),
    event({ session: SESSION_1, skill: LONG.skill, type: 'stage_reported', evidence: 'reported', stage: LONG.skill, at: START - 7_000 }),
    event({
      session: SESSION_2,
      skill: LONG.skill,
      type: 'outcome_reported',
      evidence: 'reported',
      outcome: LONG.skill,
      checks_passed: 4_294_967_295,
      checks_failed: 4_294_967_295,
      at: START - 6_000,
    }),
  ];
  return {
    projects: [project],
    selectedProjectId: project.id,
    events: { [project.id]: events },
    notices: {
      [project.id]: {
        skills: [{ name: LONG.package, namespace: LONG.namespace, source: 'project', version: LONG.version }],
        diagnostics: [LONG.skill, LONG.error],
        evicted: 1_234_567_890,
        retry: { queued: 4_294_967_295, dropped: 4_294_967_295 },
      },
    },
    pluginRoot: `/home/dev/${LONG.folder}/plugins/${LONG.folder}`,
    packages: {
      installed: [
        { digest: 'sha256:1', files: 12, modified: false, name: LONG.package, version: LONG.version },
        { digest: 'sha256:2', files: 3, modified: true, name: LONG.modified, version: LONG.version },
      ],
      preview: {
        previewId: 'p-1',
        action: 'install',
        name: LONG.package,
        version: LONG.version,
        sourcePath: `/home/dev/Downloads/${LONG.folder}/${LONG.package}`,
        targetPath: `/home/dev/${LONG.folder}/.claude/skills/${LONG.package}`,
        files: ['SKILL.md', `scripts/${fill('', 128, 'f')}`],
        bytes: 123_456_789,
      },
      report: {
        command: `'/usr/bin/drovane' --skill-report '/home/dev/${LONG.folder}/${LONG.folder}'`,
        inputExample: { invocation_id: fill('', 64, 'a'), session_id: SESSION_1, skill: LONG.skill, type: 'outcome', outcome: LONG.skill },
      },
    },
    games: [
      { gameId: LONG.gameId, name: LONG.game },
      { gameId: 'g-2', name: 'Old Mill' },
    ],
    connected: true,
  };
}

// Opens every closed disclosure the page shows, whichever markup it uses.
async function openDisclosures(page) {
  await page.evaluate(() => {
    for (const d of document.querySelectorAll('details:not([open])')) d.open = true;
  });
  for (let round = 0; round < 10; round++) {
    const closed = page.locator('.disclosure-toggle[aria-expanded="false"], .disclosure [aria-expanded="false"]');
    if ((await closed.count()) === 0) return;
    await closed.first().click();
  }
}

// Every element that reaches past its container or scrolls sideways, and the document's own width.
async function overflows(page) {
  return page.evaluate(() => {
    const found = [];
    const name = (el) => {
      const label = el.getAttribute('aria-label') ?? el.className ?? '';
      return `<${el.tagName.toLowerCase()}${label ? ` ${String(label).slice(0, 40)}` : ''}> "${(el.textContent ?? '').trim().slice(0, 40)}"`;
    };
    const root = document.documentElement;
    if (root.scrollWidth > root.clientWidth) found.push(`the document is ${root.scrollWidth} px wide in ${root.clientWidth} px`);
    for (const el of document.body.querySelectorAll('*')) {
      if (el.closest('svg, option')) continue;
      const box = el.getBoundingClientRect();
      if (box.width === 0 && box.height === 0) continue;
      const style = getComputedStyle(el);
      if (style.clip === 'rect(0px, 0px, 0px, 0px)') continue;
      if (el.scrollWidth > el.clientWidth + 1 && ['auto', 'scroll'].includes(style.overflowX)) {
        found.push(`${name(el)} scrolls sideways (${el.scrollWidth} px in ${el.clientWidth} px)`);
      }
      let outer = el.parentElement;
      while (outer && getComputedStyle(outer).display === 'contents') outer = outer.parentElement;
      if (!outer) continue;
      const room = outer.getBoundingClientRect();
      if (box.right > room.right + 1 || box.left < room.left - 1) {
        found.push(`${name(el)} [${Math.round(box.left)}, ${Math.round(box.right)}] leaves ${name(outer)} [${Math.round(room.left)}, ${Math.round(room.right)}]`);
      }
    }
    return found;
  });
}

// Looks at every width with what is open now, and keeps a picture of each.
async function fitsEveryWidth(page, name, tall = true) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const size = page.viewportSize();
  const problems = [];
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 900 });
    const found = await overflows(page);
    problems.push(...found.slice(0, 8).map((f) => `${name} at ${width} px: ${f}`));
    // The workspace scrolls inside the frame: a window as tall as its content shows all of it at once.
    const height = await page.evaluate(() => {
      const main = document.querySelector('main');
      return window.innerHeight + main.scrollHeight - main.clientHeight;
    });
    if (tall) await page.setViewportSize({ width, height: Math.min(height, 12_000) });
    await page.screenshot({ path: join(ARTIFACTS, `long-${name}-${width}.png`) });
  }
  await page.setViewportSize(size);
  check(problems.length === 0, `too wide:\n  ${problems.join('\n  ')}`);
}

// Opens every panel, preview and confirmation of the project workspace.
async function openEverything(page) {
  await button(page, 'Manage skills').click();
  const packages = page.getByLabel('Project skill packages');
  await button(packages, 'Choose skill folder').click();
  await packages.locator('.review').waitFor();
  await button(packages, 'Instrument a skill').click();
  await packages.getByText('Report explicit skill progress').waitFor();
  await packages.getByRole('button', { name: /^Remove / }).first().click();
  await packages.getByRole('group', { name: 'Confirm skill removal' }).waitFor();
  await packages.getByRole('button', { name: /^Stop managing / }).first().click();
  await packages.getByRole('group', { name: 'Confirm keeping unmanaged files' }).waitFor();

  await button(page, 'Cloud history').click();
  const cloud = page.getByLabel('Cloud history settings');
  await button(cloud, 'Load my games').click();
  await cloud.getByRole('combobox', { name: 'Destination game' }).selectOption({ index: 1 });
  await cloud.getByText('weighted events per new record', { exact: false }).waitFor();

  await button(page, 'Project settings').click();
  const settings = page.getByLabel('Project monitoring settings');
  await button(settings, 'Additional skills folder').click();
  await settings.getByText('Additional skills folder:', { exact: false }).waitFor();
  await button(settings, 'Clear history…').click();
  await button(settings, 'Forget project…').click();
  await button(settings, 'Set up Claude hooks').click();
  await page.getByLabel('Review Claude hook changes').waitFor();
  await openDisclosures(page);
}

test('long names and a long error never widen the page at any width', async (browser, server) => {
  const fixture = longFixture();
  const { page, problems } = await openDesktop(browser, server, fixture);
  await page.getByText('Setup needed', { exact: true }).waitFor();
  await openEverything(page);
  await page.evaluate((error) => window.__mock.failNext('monitor_save_export', error), LONG.error);
  await button(page, 'Export local history').click();
  await page.getByRole('alert').waitFor();
  await fitsEveryWidth(page, 'workspace');

  // Shared history, its deletion and the service's own words, with the game's long identifier.
  const cloud = page.getByLabel('Cloud history settings');
  await cloud.getByRole('checkbox', { name: /I agree to share/ }).check();
  await button(cloud, 'Enable cloud sharing').click();
  await button(cloud, 'Sync now').click();
  await button(cloud, 'View cloud history').click();
  await eventually(async () => (await cloud.locator('.cloud-events li').count()) === 4, 'shared history');
  await button(cloud, 'Delete cloud history…').click();
  await page.evaluate((error) => window.__mock.failNext('monitor_cloud_sync', error), LONG.error);
  await button(cloud, 'Sync now').click();
  await page.getByRole('alert').waitFor();
  await fitsEveryWidth(page, 'cloud');

  // The account dialog connected, then its form with the backend's whole error.
  await button(page, 'Account connection').click();
  const d = dialog(page);
  await page.evaluate((error) => window.__mock.failNext('open_dashboard', error), LONG.error);
  await button(d, 'Manage access').click();
  await d.getByRole('alert').waitFor();
  await fitsEveryWidth(page, 'dialog-connected', false);
  await button(d, 'Disconnect this app').click();
  await page.getByRole('radio', { name: 'Tollerwick account API key' }).check();
  await page.getByPlaceholder('tvk_live_…').fill(KEY);
  await openDisclosures(page);
  await page.evaluate((error) => window.__mock.failNext('save_connection', error), LONG.error);
  await button(d, 'Save connection').click();
  await d.getByRole('alert').waitFor();
  await fitsEveryWidth(page, 'dialog-form', false);
  return problems;
});

// Every text holding `mark` that shares its line box with other text, outside an isolating element: a
// right-to-left override there would reorder the fixed words around it.
async function unisolated(page, mark) {
  return page.evaluate((mark) => {
    const found = [];
    const isolating = (el) => ['isolate', 'isolate-override', 'plaintext'].includes(getComputedStyle(el).unicodeBidi);
    // The text of the run `node` belongs to: boxes inside the container start runs of their own.
    const runOf = (box, node) => {
      let run = '';
      let mine = false;
      let result = null;
      const walk = (parent) => {
        for (const child of parent.childNodes) {
          if (result !== null) return;
          if (child.nodeType === Node.TEXT_NODE) {
            run += child.data;
            if (child === node) mine = true;
          } else if (child.nodeType === Node.ELEMENT_NODE) {
            if (getComputedStyle(child).display === 'inline') walk(child);
            else {
              if (mine) result = run;
              run = '';
            }
          }
        }
      };
      walk(box);
      return result ?? (mine ? run : '');
    };
    const texts = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = texts.nextNode(); node; node = texts.nextNode()) {
      if (!node.data.includes(mark)) continue;
      let el = node.parentElement;
      let safe = false;
      while (el && getComputedStyle(el).display === 'inline') {
        if (isolating(el)) safe = true;
        el = el.parentElement;
      }
      // Every box is a paragraph of its own (and HTML gives blocks `isolate` anyway): only its runs count.
      if (safe || !el) continue;
      const run = runOf(el, node).trim();
      if (run !== node.data.trim()) found.push(run.slice(0, 120));
    }
    return found;
  }, mark);
}

test('names from outside are isolated from the fixed sentences around them', async (browser, server) => {
  const RLO = '\u202e';
  const fixture = longFixture();
  const folder = `${RLO}evil-folder`;
  Object.assign(fixture.projects[0], { name: folder, path: `/home/dev/${folder}` });
  fixture.pluginRoot = `/home/dev/${folder}/plugins`;
  Object.assign(fixture.packages.preview, { sourcePath: `/home/dev/${folder}/pkg`, targetPath: `/home/dev/${folder}/.claude/skills/pkg` });
  fixture.games = [{ gameId: `${RLO}game-id`, name: `${RLO}Evil game` }];
  const { page, problems } = await openDesktop(browser, server, fixture);
  await page.getByText('Setup needed', { exact: true }).waitFor();
  await openEverything(page);
  const cloud = page.getByLabel('Cloud history settings');
  await cloud.getByRole('checkbox', { name: /I agree to share/ }).check();
  await button(cloud, 'Enable cloud sharing').click();
  await cloud.getByText('Destination game:', { exact: false }).waitFor();
  const found = await unisolated(page, RLO);
  check(found.length === 0, `not isolated:\n  ${found.join('\n  ')}`);
  // The fixed words keep their place and the accessible names their text.
  await page.getByRole('group', { name: 'Confirm forgetting project' }).getByText(`Forget ${folder} and delete`, { exact: false }).waitFor();
  return problems;
});

// Presses a control from the keyboard, as a keyboard or screen-reader user does.
async function press(control) {
  await control.focus();
  await control.press('Enter');
}

test('focus comes back to the control an action started from, or to the nearest one left', async (browser, server) => {
  const { page, problems } = await openDesktop(browser, server, { picks: [null, ALPHA, BETA] });
  const selector = page.getByRole('combobox', { name: 'Project' });
  const settings = page.getByLabel('Project monitoring settings');
  const review = page.getByLabel('Review Claude hook changes');
  const cloud = page.getByLabel('Cloud history settings');
  const games = cloud.getByRole('combobox', { name: 'Destination game' });
  const d = dialog(page);
  // Each step acts from the keyboard and names where the focus must then be.
  const steps = [
    ['Explore the demo', () => press(button(page, 'Explore the demo')), () => button(page, 'Exit demo')],
    ['Exit demo', () => press(button(page, 'Exit demo')), () => button(page, 'Choose project folder')],
    ['a cancelled folder dialog', () => press(button(page, 'Choose project folder')), () => button(page, 'Choose project folder')],
    ['Choose project folder', () => press(button(page, 'Choose project folder')), () => selector],
    ['Review setup', () => press(button(page, 'Review setup')), () => review.getByRole('button').first()],
    ['Cancel of the review', () => press(button(review, 'Cancel')), () => button(page, 'Review setup')],
    ['Project settings', () => press(button(page, 'Project settings')), () => button(page, 'Project settings')],
    ['Set up Claude hooks', () => press(button(settings, 'Set up Claude hooks')), () => button(settings, 'Set up Claude hooks')],
    ['Install project hooks', () => press(button(review, 'Install project hooks')), () => button(settings, 'Review hooks')],
    ['Keep history', async () => {
      await press(button(settings, 'Clear history…'));
      await press(button(page, 'Keep history'));
    }, () => button(settings, 'Clear history…')],
    ['Delete local history', async () => {
      await press(button(settings, 'Clear history…'));
      await press(button(page, 'Delete local history'));
    }, () => button(settings, 'Clear history…')],
    ['Remove monitor hooks', () => press(button(settings, 'Remove monitor hooks')), () => button(settings, 'Set up Claude hooks')],
    ['Keep project', async () => {
      await press(button(settings, 'Forget project…'));
      await press(button(page, 'Keep project'));
    }, () => button(settings, 'Forget project…')],
    ['Add folder', () => press(button(page, 'Add folder')), () => button(page, 'Add folder')],
    ['the project selector', async () => {
      await selector.focus();
      await selector.selectOption(ALPHA.id);
    }, () => selector],
    ['Forget and delete local activity', async () => {
      await press(button(page, 'Project settings'));
      await press(button(settings, 'Forget project…'));
      await press(button(page, 'Forget and delete local activity'));
    }, () => button(page, 'Project settings')],
    ['"×" of the account dialog', async () => {
      await press(button(page, 'Account connection'));
      await press(button(d, 'Close account connection'));
    }, () => button(page, 'Account connection')],
    ['Connect Drovane', async () => {
      await press(button(page, 'Account connection'));
      await press(button(d, 'Connect Drovane'));
    }, () => button(d, 'Cancel connection')],
    ['Cancel connection', () => press(button(d, 'Cancel connection')), () => button(d, 'Connect Drovane')],
    ['Save connection', async () => {
      await page.getByRole('radio', { name: 'Tollerwick account API key' }).check();
      await page.getByPlaceholder('tvk_live_…').fill(KEY);
      await press(button(d, 'Save connection'));
    }, () => button(d, 'Disconnect this app')],
    ['"×" after connecting', () => press(button(d, 'Close account connection')), () => button(page, 'Account connection')],
    ['Load my games', async () => {
      await press(button(page, 'Cloud history'));
      await press(button(cloud, 'Load my games'));
    }, () => button(cloud, 'Load my games')],
    ['the game selector', async () => {
      await games.focus();
      await games.selectOption({ label: 'Old Mill' });
    }, () => games],
    ['Enable cloud sharing', async () => {
      await cloud.getByRole('checkbox', { name: /I agree to share/ }).check();
      await press(button(cloud, 'Enable cloud sharing'));
    }, () => cloud.getByRole('checkbox', { name: /Automatically sync/ })],
    ['Disable cloud sharing', () => press(button(cloud, 'Disable cloud sharing')), () => button(cloud, 'Load my games')],
    ['Disconnect this app', async () => {
      await press(button(page, 'Account connection'));
      await press(button(d, 'Disconnect this app'));
    }, () => page.getByRole('radio', { name: 'Sign in to Tollerwick' })],
    ['"×" after disconnecting', () => press(button(d, 'Close account connection')), () => button(page, 'Account connection')],
    // A pointer user's focus is left where the page put it.
    ['forgetting by mouse', async () => {
      await button(page, 'Project settings').click();
      await button(settings, 'Forget project…').click();
      await button(page, 'Forget and delete local activity').click();
      await button(page, 'Choose project folder').waitFor();
    }, () => page.locator('body')],
  ];
  for (const [what, act, where] of steps) {
    await act();
    const expected = where();
    try {
      await eventually(() => expected.evaluate((el) => el === document.activeElement), `after ${what}`, 5_000);
    } catch (err) {
      const at = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 100));
      throw new Failure(`${err.message}: the focus is on ${at}, not on ${expected}`);
    }
  }
  return problems;
});

test('a failed hook install asks for a new preview: its button installs once the cause is mended', async (browser, server) => {
  const { page, problems } = await openDesktop(browser, server, {
    projects: [{ ...ALPHA, hooksInstalled: true }],
    selectedProjectId: ALPHA.id,
  });
  const settings = page.getByLabel('Project monitoring settings');
  const review = page.getByLabel('Review Claude hook changes');
  const install = button(review, 'Install project hooks');
  const alert = (text) => page.getByRole('alert').filter({ hasText: text }).waitFor();
  const installed = () => page.getByRole('status').filter({ hasText: 'Project hooks installed.' }).waitFor();
  const previews = () => page.evaluate(() => window.__mock.count('monitor_hook_preview'));
  const mock = (method, ...args) => page.evaluate(([m, a]) => window.__mock[m](...a), [method, args]);
  await press(button(page, 'Project settings'));
  await press(button(settings, 'Review hooks'));
  await install.waitFor();

  // Edited after the preview: the install fails, the review stays with a fresh preview.
  await mock('editSettings', ALPHA.id);
  await press(install);
  await alert('Settings changed after preview; preview again before installing');
  await eventually(async () => (await previews()) === 2 && (await install.getAttribute('aria-disabled')) === null, 'a new preview taken');
  check((await focusedName(page)) === 'Install project hooks', `the failed install left the focus on ${await focusedName(page)}`);
  await press(install);
  await installed();
  check((await review.count()) === 0, 'the review outlived the install');

  // Unreadable until mended: the new preview fails too, and the review gives way to the button that opens it.
  await press(button(settings, 'Review hooks'));
  await install.waitFor();
  await mock('breakSettings', ALPHA.id, 'Unsafe file path');
  await press(install);
  await alert('Unsafe file path');
  await eventually(async () => (await review.count()) === 0, 'the review closed');
  check((await previews()) === 4, `${await previews()} previews asked for`);
  await eventually(async () => (await focusedName(page)) === 'Review hooks', 'the focus on "Review hooks"', 5_000);
  await mock('breakSettings', ALPHA.id, null);
  await press(button(settings, 'Review hooks'));
  await press(install);
  await installed();
  check((await page.getByRole('alert').count()) === 0, 'the error outlived the install');
  return problems;
});

// What the focused control is called, as a screen reader would say it; "(nothing)" when no control has it.
async function focusedName(page) {
  return page.evaluate(() => {
    const at = document.activeElement;
    if (!at || at === document.body) return '(nothing)';
    const label = at.getAttribute('aria-label') ?? at.labels?.[0]?.textContent ?? at.textContent ?? '';
    return label.replace(/\s+/g, ' ').trim() || at.tagName.toLowerCase();
  });
}

// The stops `key` visits, `count` presses from where the focus is now.
async function stops(page, key, count) {
  const seen = [];
  for (let i = 0; i < count; i++) {
    await page.keyboard.press(key);
    seen.push(await focusedName(page));
  }
  return seen;
}

test('the keyboard keeps its place: busy controls hold the focus, the dialog and the page cycle Tab', async (browser, server) => {
  const GAMMA = { id: '3c0a9e11-5b2d-4c7e-8f90-a1b2c3d4e5f6', name: 'gamma', path: '/home/dev/gamma' };
  const DELTA = { id: '9d8c7b6a-5f4e-4d3c-9b2a-1f0e9d8c7b6a', name: 'delta', path: '/home/dev/delta' };
  const { page, problems } = await openDesktop(browser, server, {
    projects: [ALPHA, BETA, GAMMA, DELTA],
    selectedProjectId: BETA.id,
  });
  const selector = page.getByRole('combobox', { name: 'Project' });
  await eventually(async () => (await selector.inputValue()) === BETA.id, 'the second project selected');

  // Two arrow presses during a switch the backend has not answered yet: both count.
  await page.evaluate(() => window.__mock.hold('monitor_select_project'));
  await selector.focus();
  await page.keyboard.press('ArrowDown');
  await eventually(async () => (await selector.getAttribute('aria-disabled')) === 'true', 'the selector shown unavailable');
  check((await focusedName(page)) === 'Project', `the switch took the focus to ${await focusedName(page)}`);
  await page.keyboard.press('ArrowDown');
  check((await selector.inputValue()) === DELTA.id, `the second press chose ${await selector.inputValue()}`);
  await page.evaluate(() => window.__mock.release('monitor_select_project'));
  await eventually(
    () => page.evaluate((id) => window.__mock.calls.filter((c) => c.cmd === 'monitor_select_project').map((c) => c.args.projectId).join() === id, `${GAMMA.id},${DELTA.id}`),
    'both switches reached the backend, the latest last',
  );
  await eventually(async () => (await selector.getAttribute('aria-disabled')) === null, 'the switch ended');
  check((await selector.inputValue()) === DELTA.id, 'the page left the fourth project');
  check((await focusedName(page)) === 'Project', 'the selector lost the focus');

  // A pressed button keeps the focus while it runs, is announced unavailable and refuses a second press.
  await button(page, 'Project settings').focus();
  await page.keyboard.press('Enter');
  const exporting = button(page, 'Export local history');
  await page.evaluate(() => window.__mock.hold('monitor_save_export'));
  await exporting.focus();
  await page.keyboard.press('Enter');
  await eventually(async () => (await exporting.getAttribute('aria-disabled')) === 'true', 'export shown unavailable');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Space');
  check((await focusedName(page)) === 'Export local history', `the busy export left the focus on ${await focusedName(page)}`);
  await page.evaluate(() => window.__mock.release('monitor_save_export'));
  await eventually(async () => (await exporting.getAttribute('aria-disabled')) === null, 'the export ended');
  check((await page.evaluate(() => window.__mock.count('monitor_save_export'))) === 1, 'a busy export ran again');
  check((await focusedName(page)) === 'Export local history', 'the export lost the focus when it ended');

  // The page's last stop leads to its first, and back.
  await button(page, 'Downloads and help').focus();
  check((await stops(page, 'Tab', 1))[0] === 'Account connection', 'Tab after the last stop landed elsewhere');
  check((await stops(page, 'Shift+Tab', 1))[0] === 'Downloads and help', 'Shift+Tab before the first stop landed elsewhere');

  // The focus is in the dialog, and its check of the saved connection under way, before anything else can
  // run: a key pressed right after the one that opened it stays inside.
  await button(page, 'Account connection').focus();
  const opened = await page.evaluate(async () => {
    document.activeElement.click();
    for (let i = 0; i < 5; i++) await new Promise((r) => queueMicrotask(r));
    return [document.activeElement === document.querySelector('[role="dialog"]'), window.__mock.count('settings')];
  });
  check(opened.join() === 'true,1', `in the task that opened the dialog, focused there, and checks begun: ${opened.join()}`);
  await page.getByRole('radio', { name: 'Sign in to Tollerwick' }).waitFor();
  // The dialog keeps Tab and Shift+Tab to itself.
  const round = ['Close account connection', 'Sign in to Tollerwick', 'Server settings', 'Connect Drovane'];
  const forward = await stops(page, 'Tab', 9);
  check(forward.join() === [...round, ...round, round[0]].join(), `Tab went ${forward.join(', ')}`);
  const back = await stops(page, 'Shift+Tab', 5);
  check(back.join() === [...round].reverse().concat(round[3]).join(), `Shift+Tab went ${back.join(', ')}`);
  return problems;
});

async function main() {
  const server = await servePage(PAGE_DIST);
  const browser = await launchBrowser();
  let passed = 0;
  let failed = 0;
  const only = process.argv[2];
  try {
    for (const { name, fn } of tests) {
      if (only && !name.includes(only)) continue;
      const began = Date.now();
      try {
        const problems = await fn(browser, server);
        check(problems.length === 0, `the page reported:\n  ${problems.join('\n  ')}`);
        passed += 1;
        console.log(`ok   ${name} (${((Date.now() - began) / 1000).toFixed(1)} s)`);
      } catch (err) {
        failed += 1;
        console.log(`FAIL ${name}\n     ${err instanceof Failure ? err.message : err.stack}`);
      } finally {
        for (const context of browser.contexts()) await context.close().catch(() => {});
      }
    }
  } finally {
    await browser.close();
    await server.close();
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 && passed > 0 ? 0 : 1;
}

await main();
