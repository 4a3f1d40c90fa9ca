// Writes generated.txt: URL-like texts built from the parts a URL has (schemes, separators, user
// info, hosts of every kind, ports, paths, queries, fragments), with stray characters mixed in,
// and texts of random URL punctuation. A fixed seed makes the file the same on every run:
//
//   node generate.mjs [COUNT] > generated.txt
//
// Characters come from Unicode blocks assigned long ago, so that ICU and Node's IDNA tables (which
// may follow different Unicode versions) agree on them.

const count = Number(process.argv[2] ?? 4000);

// mulberry32: small, fast and the same everywhere.
let seed = 0x5eed2026;
function random() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const below = (n) => Math.floor(random() * n);
const pick = (list) => list[below(list.length)];
const chance = (p) => random() < p;
const repeat = (n, make) => Array.from({ length: n }, make).join('');

const SCHEMES = ['http', 'https', 'HTTP', 'HtTpS', 'ftp', 'file', 'FILE', 'ws', 'wss', 'foo', 'mailto', 'data',
  'javascript', 'a+b', 'x-y.z', 'sc', '1x', '', 'h\u00fcttp'];
const SEPARATORS = [':', '://', '://', '://', ':/', ':\\\\', ':///', '://\\', ':\\/', ':////', ''];
// Left-to-right letters and symbols only: right-to-left text comes as whole hosts (below), since
// Node's IDNA does not check the bidi rule in left-to-right labels (see url_differential_test.cpp).
const LABEL_CHARS = ['a', 'b', 'z', 'A', 'Q', '0', '1', '9', '-', '_', '\u00fc', '\u00df', '\u03c2', '\u4f8b',
  '\u5b50', '\u0442', '\u00e9', 'e\u0301', '\uff41', '\uff11', '\u00ad', '\u200d', '\u200c', '\u2460', '\u00bd',
  '%41', '%C3%BC', '%FF', '%2E', '%00', '%', '*', '~', '!', "'"];
// ACE labels: valid ones, and broken ones that every parser refuses (not ones whose Punycode
// decodes to ASCII only, on which IDNA versions differ).
const ACE_LABELS = ['xn--zca', 'XN--ZCA', 'xn--ls8h', 'xn--55qx5d', 'xn--fsqu00a', 'xn--', 'xn--a', 'xn--zz',
  'xn--ab%2E', 'xn--tda'];
const RIGHT_TO_LEFT_HOSTS = ['\u05e9\u05dc\u05d5\u05dd', '\u0645\u062b\u0627\u0644.\u0625\u062e\u062a\u0628\u0627\u0631',
  '\u0628', '\u05e91', '%D7%A9', '\u05e9\u0661'];
const HOST_ODDITIES = [' ', '<', '^', '|', '\\', '%20', '\u007f', '\u0001', '\u3002', '\uff0e', '\ufffd', '\u2028'];
const PATH_CHARS = ['a', 'B', '0', '-', '.', '..', '%2e', '%2E', '%', '%zz', '%41', ' ', '"', '<', '>', '`', '{',
  '}', '|', '^', '[', ']', '\\', ';', '=', ',', '~', "'", '$', '(', ')', '\u00fc', '\u4f8b', '\ud83d\udca9',
  '\u00a0', '\u0000', '\u0001', '\u007f', '\u0080', '\t', '\n'];
const QUERY_CHARS = ['a', '=', '&', ' ', '"', "'", '<', '>', '`', '{', '}', '?', '%', '%2', '+', '\u00fc', '\u4f8b',
  '\u0000', '\u007f', '#'];
const FRAGMENT_CHARS = ['a', ' ', '"', '<', '>', '`', '{', '}', "'", '#', '?', '%', '\u00fc', '\u0000', '\u007f'];
const EDGE_CHARS = [' ', '\t', '\n', '\r', '\u0000', '\u001f', '\u00a0', '\u3000', '\ufeff'];
const PUNCTUATION = [':', '/', '/', '\\', '@', '?', '#', '[', ']', '%', '.', '.', 'a', '1', ' ', 'x', '|', '0x'];

const number = () => {
  const n = pick([0, 1, 7, 8, 127, 255, 256, 65535, 65536, 16777215, 16777216, 4294967295, 4294967296, below(300)]);
  return pick([String(n), `0${n.toString(8)}`, `0x${n.toString(16)}`, `0X${n.toString(16).toUpperCase()}`,
    `00${n}`, '0x', '09', '1a']);
};
const ipv4 = () => {
  const host = repeat(1 + below(5), () => `${number()}.`).slice(0, -1);
  return chance(0.15) ? `${host}.` : host;
};
const piece = () => pick(['0', '1', 'ffff', 'FFFF', '00000', 'abcd', '12345', 'g', '', '0000', 'db8', '2001']);
const ipv6 = () => {
  const parts = Array.from({ length: below(10) }, piece);
  if (chance(0.6)) parts.splice(below(parts.length + 1), 0, '');
  if (chance(0.2)) parts.push(`${below(300)}.${below(300)}.${below(256)}.${below(300)}`);
  const text = parts.join(':');
  return pick([`[${text}]`, `[${text}]`, `[${text}`, `${text}]`, `[:${text}]`, `[${text}::]`]);
};
const label = () => (chance(0.1) ? pick(ACE_LABELS) : repeat(1 + below(6), () => pick(LABEL_CHARS)));
const domain = () => {
  let host = repeat(1 + below(3), () => `${label()}.`).slice(0, -1);
  if (chance(0.1)) host += '.';
  if (chance(0.1)) host = host.replace(/^./u, pick(HOST_ODDITIES));
  if (chance(0.1)) host = `${host}.${number()}`;
  return host;
};
const host = () => pick([domain, domain, domain, ipv4, ipv6, () => pick(RIGHT_TO_LEFT_HOSTS), () => 'localhost',
  () => ''])();
const userinfo = () =>
  chance(0.2) ? `${repeat(below(4), () => pick(['u', ':', '@', '%40', ' ', '\u00fc', '[', '^', '|']))}@` : '';
const port = () =>
  chance(0.2) ? `:${pick(['80', '443', '21', '8080', '0', '00080', '65535', '65536', '', 'a', '99999999999'])}` : '';
const path = () => repeat(below(5), () => `${pick(['/', '/', '/', '\\'])}${repeat(below(4), () => pick(PATH_CHARS))}`);
const query = () => (chance(0.3) ? `?${repeat(below(5), () => pick(QUERY_CHARS))}` : '');
const fragment = () => (chance(0.25) ? `#${repeat(below(4), () => pick(FRAGMENT_CHARS))}` : '');
const edges = () => (chance(0.15) ? repeat(1 + below(2), () => pick(EDGE_CHARS)) : '');

function url() {
  if (chance(0.1)) return repeat(1 + below(16), () => pick(PUNCTUATION));
  let text = `${pick(SCHEMES)}${pick(SEPARATORS)}${userinfo()}${host()}${port()}${path()}${query()}${fragment()}`;
  if (chance(0.1)) {
    // Between code points, never inside a surrogate pair.
    const chars = Array.from(text);
    chars.splice(below(chars.length + 1), 0, pick(EDGE_CHARS));
    text = chars.join('');
  }
  return `${edges()}${text}${edges()}`;
}

const seen = new Set();
const lines = ['# Generated by generate.mjs (seeded); regenerate instead of editing.'];
while (seen.size < count) {
  const text = url();
  if (seen.has(text)) continue;
  seen.add(text);
  lines.push(JSON.stringify(text));
}
process.stdout.write(`${lines.join('\n')}\n`);
