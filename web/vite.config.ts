// Builds the page into exactly three files with fixed names, so the desktop module can embed them
// as a table of exact paths and serve them under a CSP that allows only its own origin.
import { defineConfig } from 'vitest/config';

// The CMake build passes the backend's own setting, so the page's downloads text names the same site.
const websiteOrigin = process.env.DROVANE_WEBSITE_ORIGIN || 'https://example.com';

export default defineConfig({
  base: '/',
  define: {
    __DROVANE_WEBSITE_ORIGIN__: JSON.stringify(websiteOrigin),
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
