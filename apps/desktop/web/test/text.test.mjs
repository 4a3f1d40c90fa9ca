// The page's pure text rules, bundled from their sources and run directly: smart copy's
// extraction, the accessible-name cut and the device kind.
import assert from 'node:assert/strict';
import { before, test } from 'node:test';
import { build } from 'esbuild';

let rules;

before(async () => {
  const source = new URL('../src/', import.meta.url).pathname;
  const bundle = await build({
    stdin: {
      contents: [
        "export { extract_copy_text } from './text/extractCopyText';",
        "export { cutUtf16 } from './text/cut';",
        "export { deviceTypeOf } from './devices/deviceType';",
        "export { formatRelativeTime } from './panel/relativeTime';",
      ].join('\n'),
      resolveDir: source,
      loader: 'ts',
    },
    bundle: true,
    write: false,
    format: 'esm',
    platform: 'neutral',
    jsx: 'automatic',
    jsxImportSource: 'preact',
    mainFields: ['module', 'main'],
    logLevel: 'silent',
  });
  rules = await import(`data:text/javascript;base64,${Buffer.from(bundle.outputFiles[0].text).toString('base64')}`);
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
  ];
  for (const [id, text, expected] of cases) assert.equal(rules.extract_copy_text(text), expected, id);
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
