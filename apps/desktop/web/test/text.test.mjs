// The page's pure text rules, bundled from their sources and run directly: smart copy's
// extraction, the link check, the kind and size labels, the accessible-name cut, the device kind and
// system labels, and which cloud environments count as development ones. The link check leans on
// the browser's URL parser, so its table also runs in headless Chromium.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { build } from 'esbuild';
import { launchBrowser } from './harness/browser.mjs';

const RULES = [
  "export { extract_copy_text } from './text/extractCopyText';",
  "export { checkWebLink } from './text/checkWebLink';",
  "export { formatKindLabel, formatSizeLabel } from './text/formatLabels';",
  "export { cutUtf16 } from './text/cut';",
  "export { deviceTypeOf, systemLabelOf } from './devices/deviceType';",
  "export { formatSystemLabel } from './devices/systemLabel';",
  "export { isDevelopmentEnvironment } from './pairing/constants';",
  "export { formatRelativeTime } from './panel/relativeTime';",
].join('\n');

let rules;
let browser;

async function bundle(format) {
  const result = await build({
    stdin: { contents: RULES, resolveDir: new URL('../src/', import.meta.url).pathname, loader: 'ts' },
    bundle: true,
    write: false,
    format,
    globalName: format === 'iife' ? 'textRules' : undefined,
    platform: 'neutral',
    jsx: 'automatic',
    jsxImportSource: 'preact',
    mainFields: ['module', 'main'],
    logLevel: 'silent',
  });
  return result.outputFiles[0].text;
}

before(async () => {
  const module = await bundle('esm');
  rules = await import(`data:text/javascript;base64,${Buffer.from(module).toString('base64')}`);
});
after(async () => {
  await browser?.close();
});

test('extract_copy_text', () => {
  const cases = [
    ['code-zh', '【云服务】您的验证码 482913，5 分钟内有效。', '482913'],
    ['code-spaced-pairs', 'Your verification code is 12 34 56. It expires soon.', '123456'],
    ['code-hyphen', 'OTP: 4821-9930', '48219930'],
    ['code-full-width', '动态码：１２３４５６', '123456'],
    ['code-one-time', 'Use one-time password 7788 to sign in', '7788'],
    ['code-nine-digits', '验证码 123456789', '验证码 123456789'],
    ['code-followed-by-letter', '验证码 123456a', '验证码 123456a'],
    ['code-far-from-keyword', `验证码${' '.repeat(120)}123456`, `验证码${' '.repeat(120)}123456`],
    ['two-codes', '验证码 1111 或 2222 https://a.example/x', 'https://a.example/x'],
    ['otp-inside-word', 'HOTPLATE 123456', 'HOTPLATE 123456'],
    ['link-only', '  https://Example.com/a b  ', 'https://example.com/a'],
    ['link-trailing-punctuation', '详见 https://example.com/path。', 'https://example.com/path'],
    ['link-in-chinese-parentheses', '文档（https://example.com/docs）', 'https://example.com/docs'],
    ['link-balanced-brackets', 'see https://en.example.org/wiki/A_(b)', 'https://en.example.org/wiki/A_(b)'],
    ['link-long-rest', `${'字'.repeat(81)} https://example.com`, `${'字'.repeat(81)} https://example.com`],
    ['link-rest-with-line-feed', 'a\nb https://example.com', 'a\nb https://example.com'],
    ['two-links', 'https://a.example https://b.example', 'https://a.example https://b.example'],
    ['plain', '  just words \n', 'just words'],
    // Code lengths: 4 to 8 digits, spaced by spaces, tabs, no-break spaces or hyphens.
    ['code-three-digits', '验证码 123', '验证码 123'],
    ['code-four-digits', '验证码 1234', '1234'],
    ['code-eight-digits-spaced', 'OTP 1 2 3 4\t5\u00a06-7 8', '12345678'],
    ['code-same-twice', '验证码 1234，再发一次：验证码 1234', '1234'],
    ['code-security', 'Security code: 905521', '905521'],
    ['code-keyword-case', 'VERIFICATION CODE 4433', '4433'],
    // The window: 40 code units before the keyword to 100 after it, counted after NFKC, and the
    // code wholly inside it.
    ['code-ends-at-100-after', `验证码${'a'.repeat(93)} 123456`, '123456'],
    ['code-ends-at-101-after', `验证码${'a'.repeat(94)} 123456`, `验证码${'a'.repeat(94)} 123456`],
    ['code-starts-40-before', `123456${' '.repeat(34)}验证码`, '123456'],
    ['code-starts-41-before', `123456${' '.repeat(35)}验证码`, `123456${' '.repeat(35)}验证码`],
    // 47 ligatures are 94 code units once NFKC has split them: the code ends at 101.
    ['code-pushed-out-by-nfkc', `验证码${'\ufb01'.repeat(47)} 123456`, `验证码${'\ufb01'.repeat(47)} 123456`],
    ['code-full-width-keyword', 'ＯＴＰ：７７８８', '7788'],
    // A longer number that the window's edge cuts is no code; the one code after the keyword is.
    ['number-cut-by-window-edge', `${'x'.repeat(30)} ${'9'.repeat(20)}${' '.repeat(34)}验证码 5678`, '5678'],
    // Links: the trailing punctuation, the brackets, the rest of at most 80 code units on one line.
    ['link-trailing-run', '看这里 https://example.com/a?!。', 'https://example.com/a'],
    ['link-in-lenticular-brackets', '【https://example.com/x】', 'https://example.com/x'],
    ['link-in-parentheses-with-balanced', '(see https://example.com/a_(b))', 'https://example.com/a_(b)'],
    ['link-in-quotes', '"https://example.com/q" 在这', 'https://example.com/q'],
    ['link-rest-80', `${'字'.repeat(80)} https://example.com`, 'https://example.com/'],
    ['link-rest-80-of-pairs', `${'😀'.repeat(40)} https://example.com`, 'https://example.com/'],
    ['link-rest-81-of-pairs', `${'😀'.repeat(40)}a https://example.com`, `${'😀'.repeat(40)}a https://example.com`],
    ['link-rest-line-feed-trimmed', 'https://example.com/x\n说明', 'https://example.com/x'],
    ['link-unparsable', '打开 http://[bad', '打开 http://[bad'],
    // Nothing cuts the start of a text off.
    ['ong-prefix-kept', 'ong, Hello there …', 'ong, Hello there …'],
  ];
  for (const [id, text, expected] of cases) assert.equal(rules.extract_copy_text(text), expected, id);
});

test('checkWebLink, in Node and in Chromium', async () => {
  const longLink = (length) => `https://example.com/${'a'.repeat(length - 20)}`;
  const emoji = (length) => `https://x/${'\u{1f600}'.repeat((length - 10) / 2)}`;
  const cases = [
    ['capitals-and-spaces', '  HTTPS://EXAMPLE.COM/Path ', 'https://example.com/Path'],
    ['root-path-added', 'http://example.com', 'http://example.com/'],
    ['default-port', 'https://example.com:443/a?b#c', 'https://example.com/a?b#c'],
    ['idna', 'https://\u4f8b\u5b50.\u6d4b\u8bd5/', 'https://xn--fsqu00a.xn--0zwm56d/'],
    ['spaces-encoded', 'https://example.com/a b?c d', 'https://example.com/a%20b?c%20d'],
    ['ideographic-space-trimmed', '\u3000https://example.com/\u3000', 'https://example.com/'],
    ['line-feed-after', 'https://example.com/\n', undefined],
    ['tab-inside', 'https://exa\tmple.com/', undefined],
    ['delete', 'https://example.com/\u007f', undefined],
    ['zero', 'https://example.com/\u0000', undefined],
    // The page's rule names C0 and DEL only; C1 controls are left to the native side.
    ['c1-control', 'https://example.com/\u0085', 'https://example.com/%C2%85'],
    ['16384-units', longLink(16_384), longLink(16_384)],
    ['16385-units', longLink(16_385), undefined],
    ['16384-units-of-pairs', emoji(16_384), new URL(emoji(16_384)).href],
    ['16386-units-of-pairs', emoji(16_386), undefined],
    ['bare-host', 'example.com', undefined],
    ['ftp', 'ftp://example.com/', undefined],
    ['mailto', 'mailto:a@b', undefined],
    ['file-without-host', 'file:///etc', undefined],
    ['javascript', 'javascript:alert(1)', undefined],
    ['bad-port', 'http://example.com:65536/', undefined],
    ['empty', '', undefined],
  ];
  const inputs = cases.map(([, text]) => text);
  browser = await launchBrowser();
  const page = await browser.newPage();
  await page.addScriptTag({ content: await bundle('iife') });
  const inChromium = await page.evaluate(
    (texts) => texts.map((text) => globalThis.textRules.checkWebLink(text) ?? null),
    inputs,
  );
  cases.forEach(([id, text, expected], i) => {
    assert.equal(rules.checkWebLink(text), expected, `${id} in Node`);
    assert.equal(inChromium[i], expected ?? null, `${id} in Chromium`);
  });
});

test('formatKindLabel and formatSizeLabel', () => {
  const info = { width: 1280, height: 720, byteLength: 88_000 };
  const kinds = [
    ['image', { kind: 'image', richFormats: ['HTML Format'] }, 'PNG 图片'],
    ['html-and-rtf', { kind: 'text', richFormats: ['Rich Text Format', 'HTML Format'] }, '富文本 / HTML · RTF'],
    ['html', { kind: 'text', richFormats: ['HTML Format'] }, '富文本 / HTML'],
    ['rtf', { kind: 'text', richFormats: ['Rich Text Format'] }, '富文本 / RTF'],
    ['rich-link', { kind: 'link', richFormats: ['HTML Format'] }, '富文本 / HTML'],
    ['link', { kind: 'link', richFormats: null }, '链接 / 纯文本'],
    ['other-format', { kind: 'text', richFormats: ['text/uri-list'] }, '纯文本'],
    ['text', { kind: 'text', richFormats: null }, '纯文本'],
  ];
  for (const [id, entry, expected] of kinds) assert.equal(rules.formatKindLabel(entry), expected, id);
  const sizes = [
    ['image-info', { image: info, text: '屏幕截图' }, '1280 × 720 px'],
    ['han', { image: null, text: '汉a' }, '2 个字符'],
    ['surrogate-pair', { image: null, text: '😀a' }, '2 个字符'],
    ['combining-mark', { image: null, text: 'e\u0301' }, '2 个字符'],
    ['empty', { image: null, text: '' }, '0 个字符'],
  ];
  for (const [id, entry, expected] of sizes) assert.equal(rules.formatSizeLabel(entry), expected, id);
});

test('cutUtf16 never splits a surrogate pair', () => {
  const cases = [
    ['short', 'abc', 3, 'abc'],
    ['exact', 'abcd', 3, 'abc'],
    ['pair-at-cut', 'ab😀c', 3, 'ab'],
    ['pair-before-cut', 'a😀c', 3, 'a😀'],
    ['han', '汉字汉字', 3, '汉字汉'],
  ];
  for (const [id, text, limit, expected] of cases) assert.equal(rules.cutUtf16(text, limit), expected, id);
});

test('deviceTypeOf and formatRelativeTime', () => {
  const devices = [
    ['Pixel 8', 'smartphone'],
    ['ThinkPad X1', 'laptop'],
    ['iPad Air', 'tablet'],
    ['Office PC', 'monitor'],
    ['我的手机', 'smartphone'],
  ];
  for (const [name, expected] of devices) assert.equal(rules.deviceTypeOf(name), expected, name);
  const now = Date.UTC(2026, 2, 2, 9);
  const times = [
    [-5_000, '刚刚'],
    [59_999, '刚刚'],
    [60_000, '1 分钟前'],
    [3_599_999, '59 分钟前'],
    [3_600_000, '1 小时前'],
    [86_399_999, '23 小时前'],
    [86_400_000, '1 天前'],
  ];
  for (const [age, expected] of times) assert.equal(rules.formatRelativeTime(now - age, now), expected, String(age));
});

test('formatSystemLabel: one short label from what a device reported', () => {
  const cases = [
    ['Windows', 'Windows 11 Pro 23H2', 'Windows 11'],
    ['Windows', 'Windows Server 2022 Datacenter', 'Windows Server 2022'],
    ['Windows Server', '', 'Windows Server'],
    ['Windows', 'Windows 8.1 Enterprise', 'Windows 8.1'],
    ['Windows', '10.0.22631', 'Windows'],
    ['iOS', '17.5.1', 'iOS 17.5.1'],
    ['iPadOS', '', 'iPadOS'],
    ['iPhone OS 16.2', '', 'iOS 16.2'],
    [' macOS ', 'Version 14.5 (Build 23F79)', 'macOS 14.5'],
    ['Mac OS X', '', 'macOS'],
    ['Linux', 'Debian GNU/Linux 12 (bookworm)', 'Debian GNU/Linux 12 (bookworm)'],
    ['Android', '', 'Android'],
    ['', '', '未知系统'],
    [null, undefined, '未知系统'],
  ];
  for (const [platform, version, expected] of cases) {
    assert.equal(rules.formatSystemLabel(platform, version), expected, `${platform} / ${version}`);
  }
});

test('systemLabelOf: this device its platform, others by their name', () => {
  const cases = [
    ['lin-thinkpad', 'lin-thinkpad', 'Linux', 'Linux'],
    ['lin-thinkpad', 'lin-thinkpad', null, '系统信息未知'],
    ['MacBook Pro', 'lin-thinkpad', 'Linux', 'macOS'],
    ['iPad Air', null, null, 'iPadOS'],
    ['Lin 的 iPhone', null, null, 'iOS'],
    ['Pixel 8', null, null, 'Android'],
    ['Office PC', 'lin-thinkpad', 'Linux', '系统信息未知'],
  ];
  for (const [name, local, platform, expected] of cases) assert.equal(rules.systemLabelOf(name, local, platform), expected, name);
});

test('only an environment whose deployment is "dev" is a development one', () => {
  const cases = [
    ['quorvel-sync-prod:main-7c41e2b9:v3-2026121601', false],
    ['quorvel-sync-dev:main-7c41e2b9:v3-2026121601', true],
    ['quorvel-sync-devices:main:v3', false],
    ['quorvel-sync-prod:dev-branch:v3', false],
  ];
  for (const [environment, expected] of cases) assert.equal(rules.isDevelopmentEnvironment(environment), expected, environment);
});
