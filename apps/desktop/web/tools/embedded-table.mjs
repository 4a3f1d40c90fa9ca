// The table of embedded front-end files, built from the web build output: every file compressed on
// its own as a Brotli stream, with its key, content type and size, and the script hashes the
// page's security policy lists. The C++ generator (embed.mjs) and the browser harness both build
// it with this module, so the harness serves the very table the program carries.
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, posix, relative, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.woff2': 'font/woff2',
};
const TEXT_EXTENSIONS = new Set(['.html', '.js', '.css', '.svg', '.json']);

const extensionOf = (key) => posix.extname(key).toLowerCase();
export const contentTypeOf = (key) => CONTENT_TYPES[extensionOf(key)] ?? 'application/octet-stream';

const BUNDLE = /^\/assets\/index-[^/]+\.js$/;
const STYLESHEET = /^\/assets\/index-[^/]+\.css$/;
// The table's order: the page, the bundle, the stylesheet, other assets, then the motion scripts.
const FIXED_RANK = new Map([
  ['/index.html', 0],
  ['/motion/gsap.min.js', 4],
  ['/motion/v3-motion.js', 5],
  ['/motion/v3-preview.js', 6],
]);
function rankOf(key) {
  if (FIXED_RANK.has(key)) return FIXED_RANK.get(key);
  if (BUNDLE.test(key)) return 1;
  if (STYLESHEET.test(key)) return 2;
  if (key.startsWith('/assets/')) return 3;
  return 7;
}

// The policy lists scripts in this order; a motion script that is not built yet is left out.
const SCRIPT_ORDER = ['/motion/v3-preview.js', '/motion/gsap.min.js', '/motion/v3-motion.js'];

/** "'sha256-…'" over the text with every CR LF pair replaced by LF. */
export function scriptHash(bytes) {
  const text = Buffer.from(bytes.toString('latin1').replace(/\r\n/g, '\n'), 'latin1');
  return `'sha256-${createHash('sha256').update(text).digest('base64')}'`;
}

function listFiles(root) {
  const out = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else out.push(path);
    }
  };
  walk(root);
  return out;
}

export function compress(bytes, key) {
  return brotliCompressSync(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_MODE]: TEXT_EXTENSIONS.has(extensionOf(key))
        ? constants.BROTLI_MODE_TEXT
        : constants.BROTLI_MODE_GENERIC,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
}

const INLINE_SCRIPT = /<script\b(?![^>]*\bsrc\s*=)[^>]*>/i;

/**
 * Builds the table from the build output folder. Fails (throws) when the output is not the page
 * the program expects: no "/index.html", not exactly one bundle and one stylesheet, or an HTML file
 * with an inline script (the policy admits none).
 */
export function buildEmbeddedTable(distDir) {
  const files = listFiles(distDir).map((path) => {
    const key = `/${relative(distDir, path).split(sep).join('/')}`;
    const served = readFileSync(path);
    return { key, contentType: contentTypeOf(key), served, stored: compress(served, key) };
  });
  files.sort((a, b) => rankOf(a.key) - rankOf(b.key) || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));

  const keys = files.map((file) => file.key);
  if (!keys.includes('/index.html')) throw new Error(`${distDir} holds no index.html`);
  const bundles = keys.filter((key) => BUNDLE.test(key));
  const stylesheets = keys.filter((key) => STYLESHEET.test(key));
  if (bundles.length !== 1) throw new Error(`expected one bundle under /assets/, found ${bundles.length}`);
  if (stylesheets.length !== 1) throw new Error(`expected one stylesheet under /assets/, found ${stylesheets.length}`);
  const strays = keys.filter((key) => key.endsWith('.js') && key !== bundles[0] && !SCRIPT_ORDER.includes(key));
  if (strays.length) throw new Error(`scripts the policy would not list: ${strays.join(', ')}`);

  const byKey = new Map(files.map((file) => [file.key, file]));
  const scriptHashes = [bundles[0], ...SCRIPT_ORDER]
    .filter((key) => byKey.has(key))
    .map((key) => scriptHash(byKey.get(key).served));

  const pageScriptHashes = [];
  for (const file of files) {
    if (!file.key.endsWith('.html')) continue;
    if (INLINE_SCRIPT.test(file.served.toString('utf8'))) {
      throw new Error(`${file.key} has an inline script; the page's policy admits none`);
    }
    pageScriptHashes.push({ key: file.key, hashes: [] });
  }
  return { files, scriptHashes, pageScriptHashes };
}
