// The native resolver's rules (apps/desktop/native/src/app/config/asset_resolver.cpp) over the
// generated table, so the harness serves the page exactly as the program does. Both are held to
// the shared cases in test/asset-path-cases.json; the policy's directives are read from the native
// configuration itself, so there is one copy of them.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { brotliDecompressSync } from 'node:zlib';

const CONFIGURATION = fileURLToPath(new URL('../../../native/src/app/config/configuration.cpp', import.meta.url));

const HEX = /^[0-9a-fA-F]{2}$/;

/** Percent-decodes to bytes; a "%" not followed by two hexadecimal digits stays as it is. */
export function percentDecode(text) {
  const input = Buffer.from(text, 'latin1');
  const out = [];
  for (let i = 0; i < input.length; i++) {
    const pair = input.subarray(i + 1, i + 3).toString('latin1');
    if (input[i] === 0x25 && HEX.test(pair)) {
      out.push(parseInt(pair, 16));
      i += 2;
    } else {
      out.push(input[i]);
    }
  }
  return Buffer.from(out);
}

/** The table entry a request path yields, or undefined when the table holds no page. */
export function findAsset(table, requestPath) {
  let path = requestPath;
  const cut = path.search(/[?#]/);
  if (cut >= 0) path = path.slice(0, cut);
  if (path.endsWith('/')) path = path.slice(0, -1);
  let decoded = percentDecode(path).toString('latin1');
  if (decoded === '') decoded = 'index.html';
  else if (decoded.startsWith('/')) decoded = decoded.slice(1);
  const byKey = new Map(table.files.map((file) => [Buffer.from(file.key, 'utf8').toString('latin1'), file]));
  for (const candidate of [decoded, `${decoded}.html`, `${decoded}/index.html`, 'index.html']) {
    const file = byKey.get(`/${candidate}`);
    if (file) return file;
  }
  return undefined;
}

/**
 * The directives of the configuration's `security_policy` table, in order. Anything in the table
 * other than {"name", "sources"} pairs of plain string literals fails loudly rather than being
 * skipped, so the harness can never serve a policy the program does not.
 */
export function policyDirectives(source = readFileSync(CONFIGURATION, 'utf8')) {
  const table = /\bPolicyDirective\s+security_policy\[\]\s*=\s*\{([\s\S]*?)\n\};/.exec(source)?.[1];
  if (table === undefined) throw new Error(`no security_policy table in ${CONFIGURATION}`);
  const body = table.replace(/^\s*\/\/.*$/gm, '');
  const pair = /\{\s*"([^"\\]*)"\s*,\s*"([^"\\]*)"\s*\}/g;
  const directives = [...body.matchAll(pair)].map(([, name, sources]) => ({ name, sources }));
  if (directives.length === 0 || body.replace(pair, '').replace(/[\s,]/g, '') !== '') {
    throw new Error(`the security_policy table in ${CONFIGURATION} is not a list of string pairs`);
  }
  return directives;
}

const DIRECTIVES = policyDirectives();

/** The page's policy header, as the native configuration writes it: the script hashes join script-src. */
export function contentSecurityPolicy(scriptHashes) {
  return DIRECTIVES.map(({ name, sources }) =>
    [name, sources, ...(name === 'script-src' ? scriptHashes : [])].join(' '),
  ).join('; ');
}

/** One answer: the file's bytes decompressed anew, its content type and, for HTML, the policy. */
export function resolveAsset(table, requestPath) {
  const file = findAsset(table, requestPath);
  if (!file) return undefined;
  const headers = { 'Content-Type': file.contentType };
  if (file.key.endsWith('.html')) {
    const own = table.pageScriptHashes.find((page) => page.key === file.key)?.hashes ?? [];
    headers['Content-Security-Policy'] = contentSecurityPolicy([...table.scriptHashes, ...own]);
  }
  return { key: file.key, headers, body: brotliDecompressSync(file.stored) };
}
