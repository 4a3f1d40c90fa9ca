import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { brandIcon, motionScripts } from './tools/vite-plugins.mjs';

const here = dirname(fileURLToPath(import.meta.url));
// package.json's version is the application's one version; the native build reads it too.
const { version } = JSON.parse(readFileSync(join(here, 'package.json'), 'utf8'));

export default defineConfig({
  root: here,
  base: '/',
  publicDir: false,
  define: { __APP_VERSION__: JSON.stringify(version) },
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: join(here, '..', 'dist'),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
  },
  server: { port: 1420, strictPort: true },
  plugins: [brandIcon(), motionScripts(join(here, 'motion'))],
});
