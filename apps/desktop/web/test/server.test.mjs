// The harness server against the native resolver's cases, the table against the build output, and
// the policy read from the native configuration.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { after, before, test } from 'node:test';
import { brotliDecompressSync } from 'node:zlib';
import { contentSecurityPolicy, policyDirectives, resolveAsset } from './harness/resolver.mjs';
import { distDir, loadTable, startServer } from './harness/server.mjs';

const shared = JSON.parse(readFileSync(new URL('./asset-path-cases.json', import.meta.url), 'utf8'));
let server;

before(async () => {
  server = await startServer(loadTable());
});
after(() => server?.close());

function casesFor(table) {
  const names = Object.fromEntries(
    Object.entries(shared.names).map(([name, [prefix, suffix]]) => {
      const keys = table.files.map((f) => f.key).filter((key) => key.startsWith(prefix) && key.endsWith(suffix));
      assert.equal(keys.length, 1, `{${name}} must name exactly one key`);
      return [name, keys[0]];
    }),
  );
  const fill = (text) => text.replace(/\{(\w+)\}/g, (_, name) => names[name]);
  return shared.cases.map((c) => ({ ...c, request: fill(c.request), serves: fill(c.serves) }));
}

test('every shared path case, through the resolver and over HTTP', async () => {
  const { table, origin } = server;
  const policy = contentSecurityPolicy(table.scriptHashes);
  for (const c of casesFor(table)) {
    const answer = resolveAsset(table, c.request);
    assert.equal(answer.key, c.serves, c.id);
    assert.equal(answer.headers['Content-Security-Policy'], c.policy ? policy : undefined, c.id);
    if (c.request === '') continue; // an HTTP request always names at least "/"
    const response = await fetch(origin + c.request);
    const expected = table.files.find((f) => f.key === c.serves);
    assert.equal(response.status, 200, c.id);
    assert.equal(response.headers.get('content-type'), expected.contentType, c.id);
    assert.equal(response.headers.get('content-security-policy'), c.policy ? policy : null, c.id);
    assert.deepEqual(Buffer.from(await response.arrayBuffer()), brotliDecompressSync(expected.stored), c.id);
  }
});

test('the table holds every built file, byte for byte, and nothing else', () => {
  const built = new Map();
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else built.set(`/${relative(distDir, path).split(sep).join('/')}`, readFileSync(path));
    }
  };
  walk(distDir);
  const { table } = server;
  assert.deepEqual(table.files.map((f) => f.key).sort(), [...built.keys()].sort());
  for (const file of table.files) {
    assert.deepEqual(brotliDecompressSync(file.stored), built.get(file.key), file.key);
  }
});

test('the policy is the native table with the script hashes in script-src; a table the harness cannot read fails loudly', () => {
  assert.equal(
    contentSecurityPolicy(["'sha256-a'"]).split('; ').slice(0, 3).join('; '),
    "default-src 'self'; script-src 'self' 'sha256-a'; style-src 'self' 'unsafe-inline'",
  );
  const table = (body) => `constexpr PolicyDirective security_policy[] = {\n${body}\n};\n`;
  assert.deepEqual(policyDirectives(table('    // why\n    {"default-src", "\'self\'"},\n    {"img-src", "https://x"},')), [
    { name: 'default-src', sources: "'self'" },
    { name: 'img-src', sources: 'https://x' },
  ]);
  for (const [id, source] of [
    ['no table', 'constexpr int other[] = {1};'],
    ['a named constant', table('    {"default-src", self_source},')],
    ['an escaped literal', table('    {"default-src", "\\x27self\\x27"},')],
    ['a trailing comment', table('    {"default-src", "\'self\'"},  // why')],
  ]) {
    assert.throws(() => policyDirectives(source), /security_policy/, id);
  }
});
