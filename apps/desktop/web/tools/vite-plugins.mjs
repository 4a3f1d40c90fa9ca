// Build steps of the web front end beyond Vite's own bundling.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { drawBrandIcon } from './brand-icon.mjs';

const require = createRequire(import.meta.url);

/**
 * The brand mark, drawn at build time and emitted as "assets/brand-icon-<hash>.png" whether or not a
 * view uses it yet; views import its address from "virtual:brand-icon".
 */
export function brandIcon() {
  const virtualId = '\0virtual:brand-icon';
  let reference;
  let command = 'build';
  return {
    name: 'quorvel-brand-icon',
    configResolved(config) {
      command = config.command;
    },
    buildStart() {
      if (command === 'build') {
        reference = this.emitFile({ type: 'asset', name: 'brand-icon.png', source: drawBrandIcon() });
      }
    },
    resolveId(id) {
      return id === 'virtual:brand-icon' ? virtualId : undefined;
    },
    load(id) {
      if (id !== virtualId) return undefined;
      if (command !== 'build') {
        return `export default ${JSON.stringify(`data:image/png;base64,${drawBrandIcon().toString('base64')}`)};`;
      }
      return `export default import.meta.ROLLUP_FILE_URL_${reference};`;
    },
  };
}

/**
 * The classic scripts under "/motion/": the animation library copied from its package as it is,
 * and our own motion scripts from motion/ stored with CR LF line ends. The page loads them by
 * these fixed names; a motion script that is not there yet is simply not emitted.
 */
export function motionScripts(motionDir) {
  return {
    name: 'quorvel-motion-scripts',
    apply: 'build',
    generateBundle() {
      this.emitFile({
        type: 'asset',
        fileName: 'motion/gsap.min.js',
        source: readFileSync(require.resolve('gsap/dist/gsap.min.js')),
      });
      if (!existsSync(motionDir)) return;
      for (const name of readdirSync(motionDir).sort()) {
        if (!name.endsWith('.js')) continue;
        const text = readFileSync(join(motionDir, name), 'utf8').replace(/\r\n/g, '\n').replace(/\n/g, '\r\n');
        this.emitFile({ type: 'asset', fileName: `motion/${name}`, source: text });
      }
    },
  };
}
