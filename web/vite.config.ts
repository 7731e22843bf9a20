// Builds the page into exactly three files with fixed names, so the desktop module can embed them
// as a table of exact paths and serve them under a CSP that allows only its own origin.
import { readFileSync } from 'node:fs';
import { defineConfig } from 'vitest/config';

// The CMake build passes the backend's own settings, so the page names the same site, fills the connection
// form with the same origins and shows the key prefix the backend checks. A build outside CMake (the unit
// suite, a developer's `npm run build`) takes the defaults from the one place that declares them.
const declared = readFileSync(new URL('../app/src/build_settings/CMakeLists.txt', import.meta.url), 'utf8');
function setting(name: string): string {
  const given = process.env[name];
  if (given) return given;
  const m = new RegExp(`set\\(${name} "([^"]*)" CACHE`).exec(declared);
  if (!m) throw new Error(`no default for ${name} in app/src/build_settings/CMakeLists.txt`);
  return m[1];
}

export default defineConfig({
  base: '/',
  define: {
    __DROVANE_WEBSITE_ORIGIN__: JSON.stringify(setting('DROVANE_WEBSITE_ORIGIN')),
    __DROVANE_SERVICE_ORIGIN__: JSON.stringify(setting('DROVANE_SERVICE_ORIGIN')),
    __DROVANE_DASHBOARD_ORIGIN__: JSON.stringify(setting('DROVANE_DASHBOARD_ORIGIN')),
    __DROVANE_API_KEY_PREFIX__: JSON.stringify(setting('DROVANE_API_KEY_PREFIX')),
  },
  publicDir: false,
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir: 'dist-drovane',
    emptyOutDir: true,
    assetsDir: 'assets',
    sourcemap: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    // The polyfill would be an inline script, which the CSP forbids.
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/app.js',
        chunkFileNames: 'assets/app.js',
        assetFileNames: 'assets/app[extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.{ts,tsx}'],
  },
});
