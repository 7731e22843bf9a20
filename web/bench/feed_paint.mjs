// How long the page takes from a feed answer of 10,000 new events, over a page already showing 10,000, to
// the next painted frame; and what the page costs to download. Run with `npm run bench` after a build.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { PAGE_DIST, launchBrowser, newPage, servePage, watchPage } from '../e2e/harness.mjs';
import { HOOK_EVENTS, event, installMockBridge } from '../e2e/mock_bridge.mjs';

const EVENTS = 10_000;
const SAMPLES = Number(process.env.DROVANE_BENCH_SAMPLES || 12);
const FRAME_MS = 16;
const PROJECT = { id: '5b1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d', name: 'bench', path: '/home/dev/bench', hooksInstalled: true };

function feed(generation, now) {
  const sessions = Array.from({ length: 40 }, (_, i) => `${generation}`.padStart(8, '0') + `${i}`.padStart(56, '0'));
  const kinds = [
    { type: 'invoked' },
    { type: 'instructions_loaded' },
    { type: 'stage_reported', stage: 'checking', evidence: 'reported' },
    { type: 'outcome_reported', outcome: 'passed', checks_passed: 3, checks_failed: 0, evidence: 'reported' },
  ];
  return Array.from({ length: EVENTS }, (_, i) =>
    event({ session: sessions[i % sessions.length], skill: `skill-${i % 25}`, at: now - (EVENTS - i) * 50, ...kinds[i % 4] }),
  );
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function main() {
  const server = await servePage(PAGE_DIST);
  const browser = await launchBrowser();
  try {
    const page = await newPage(browser, { width: 1280, height: 900 });
    const problems = await watchPage(page);
    const now = Date.now();
    await page.addInitScript(installMockBridge, {
      hookEvents: HOOK_EVENTS,
      projects: [PROJECT],
      selectedProjectId: PROJECT.id,
      events: { [PROJECT.id]: feed(0, now) },
    });
    await page.goto(server.url);
    const list = page.getByRole('list', { name: 'Recorded drovane' }).getByRole('listitem');
    await list.first().waitFor({ timeout: 30_000 });

    // Each round times a poll of a new feed, then one that brings the same feed again: the baseline of
    // this machine, at this moment, for an answer of the same size that changes nothing on screen.
    const measure = (events) =>
      page.evaluate(
        ([id, events]) =>
          new Promise((resolve) => {
            window.__mock.fill(id, events);
            window.__mock.answered = (cmd) => {
              if (cmd !== 'monitor_feed') return;
              window.__mock.answered = null;
              // A poll that falls due before the frame's message would otherwise have the mock copy its
              // answer inside the span; it is answered once the span has ended.
              window.__mock.hold('monitor_feed');
              performance.mark('feed-answer');
              // The frame callback runs before that frame's layout and paint; a message posted from it is
              // handled after them.
              requestAnimationFrame(() => {
                const channel = new MessageChannel();
                channel.port1.onmessage = () => {
                  performance.mark('feed-painted');
                  resolve(performance.measure('feed', 'feed-answer', 'feed-painted').duration);
                  window.__mock.release('monitor_feed');
                };
                channel.port2.postMessage(null);
              });
            };
          }),
        [PROJECT.id, events],
      );
    const changed = [];
    const same = [];
    for (let round = 1; round <= SAMPLES; round++) {
      const events = feed(round, now + round * 1_000);
      changed.push(await measure(events));
      const first = await list.first().innerText();
      if (!first.includes(events.at(-1).skill)) throw new Error(`the new feed was not shown: ${first}`);
      same.push(await measure(events));
    }
    if (problems.length) throw new Error(problems.join('\n'));

    const m = median(changed);
    const base = median(same);
    console.log(`feed poll of ${EVENTS} new events over ${EVENTS} shown, answer to painted frame (${SAMPLES} polls):`);
    console.log(`  median ${m.toFixed(1)} ms (min ${Math.min(...changed).toFixed(1)}, max ${Math.max(...changed).toFixed(1)})`);
    console.log(`  ratio to a ${FRAME_MS} ms frame: ${(m / FRAME_MS).toFixed(2)}`);
    console.log(`  baseline, the same ${EVENTS} events again: median ${base.toFixed(1)} ms; ratio new/same ${(m / base).toFixed(2)}`);
    for (const file of ['assets/app.js', 'assets/app.css']) {
      const body = readFileSync(join(PAGE_DIST, file));
      console.log(`${file}: ${body.length} bytes, ${gzipSync(body, { level: 9 }).length} bytes gzip`);
    }
  } finally {
    await browser.close();
    await server.close();
  }
}

await main();
