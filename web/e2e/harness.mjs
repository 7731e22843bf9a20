// Serves the built page the way the desktop window does (its own files only, under the app's policy) and
// drives it in Debian's Chromium; shared by the end-to-end run and the benchmark.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const WEB_DIR = resolve(here, '..');
export const REPO_DIR = resolve(WEB_DIR, '..');

export const PAGE_DIST = resolve(process.env.DROVANE_PAGE_DIST || join(WEB_DIR, 'dist-drovane'));
export const CHROMIUM = process.env.DROVANE_CHROMIUM || '/usr/bin/chromium';

// The policy is read from the header the desktop module compiles in, so the two cannot drift apart.
export function appPolicy(file = join(REPO_DIR, 'app/src/shell/include/shell/app_context.hpp')) {
  const source = readFileSync(file, 'utf8');
  const decl = /CONTENT_SECURITY_POLICY\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/.exec(source);
  if (!decl) throw new Error(`no CONTENT_SECURITY_POLICY in ${file}`);
  const policy = [...decl[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join('');
  if (!policy.includes('default-src')) throw new Error(`unexpected policy text: ${policy}`);
  return policy;
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

// A loopback static server on an ephemeral port; `requests` lists every path asked for.
export async function servePage(dist = PAGE_DIST, policy = appPolicy()) {
  const requests = [];
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://localhost').pathname;
    // Chromium asks for a site icon on its own (WebKit does not); an empty answer keeps its 404 off the console.
    if (path === '/favicon.ico') {
      res.writeHead(204, { 'Content-Security-Policy': policy });
      res.end();
      return;
    }
    requests.push(path);
    const file = normalize(join(dist, path === '/' ? 'index.html' : path));
    let body;
    try {
      if (!file.startsWith(dist + sep)) throw new Error('outside');
      body = readFileSync(file);
    } catch {
      res.writeHead(404, { 'Content-Security-Policy': policy, 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, {
      'Content-Security-Policy': policy,
      'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
      'Cache-Control': 'no-store',
    });
    res.end(body);
  });
  await new Promise((ok, fail) => server.once('error', fail).listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    requests,
    close: () => new Promise((ok) => server.close(ok)),
  };
}

const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Playwright starts Chromium on a fresh temporary profile of its own and removes it on close.
export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
}

// A context of its own per page, so fake clocks and injected bridges never leak between tests.
export async function newPage(browser, viewport = { width: 960, height: 800 }) {
  const context = await browser.newContext({ viewport, locale: 'en-GB', timezoneId: 'UTC' });
  context.setDefaultTimeout(15_000);
  return context.newPage();
}

// Records what the page must never produce: policy violations, console errors and uncaught exceptions.
export async function watchPage(page) {
  const problems = [];
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  return problems;
}
