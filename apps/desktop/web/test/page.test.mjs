// The built page, served from the generated table with its policy, in headless Chromium: in a plain
// browser, and inside a stand-in of the shell.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, screenshotDir, settle } from './harness/browser.mjs';
import { startServer } from './harness/server.mjs';
import { healthyAnswers } from './harness/stand-in.mjs';

const PANEL_EVENTS = [
  'capture_status_changed',
  'cloud_content_skipped',
  'groups_changed',
  'history_changed',
  'ocr_changed',
  'panel_hidden',
  'panel_shown',
  'settings_changed',
];
const NO_ARGUMENT_COMMANDS = ['get_panel_pinned', 'list_devices', 'list_groups', 'get_runtime_status', 'get_settings', 'get_autostart'];

let browser;
let server;

before(async () => {
  [browser, server] = await Promise.all([launchBrowser(), startServer()]);
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function showPanel(answers, options = {}) {
  const opened = await openPage(browser, { answers, ...options });
  const response = await opened.page.goto(`${server.origin}/`);
  await settle(opened.page, 400);
  const calls = () => opened.page.evaluate(() => window.__standIn.calls);
  return { ...opened, response, calls };
}

function item(id, text, extra = {}) {
  return {
    id,
    text,
    kind: 'text',
    source: 'Code',
    sourceId: 'code',
    device: '这台电脑',
    capturedAt: Date.parse('2026-03-02T08:59:00Z'),
    createdAt: Date.parse('2026-03-02T08:59:00Z'),
    favorite: false,
    fingerprint: id.padEnd(64, '0'),
    image: null,
    richFormats: null,
    ocr: null,
    ...extra,
  };
}

describe('in a plain browser', () => {
  test('the list shows why it cannot read the history', async () => {
    const { context, page, response } = await showPanel();
    assert.match(response.headers()['content-security-policy'], /^default-src 'self'; script-src 'self' 'sha256-/);
    const alert = page.getByRole('alert');
    await assert.doesNotReject(alert.waitFor({ state: 'visible', timeout: 2000 }));
    assert.equal(await alert.locator('strong').textContent(), '暂时无法读取历史');
    assert.equal(await alert.locator('p').textContent(), '请启动桌面应用以使用系统剪贴板。');
    await page.screenshot({ path: join(screenshotDir(), 'panel-plain-browser.png') });
    await context.close();
  });
});

describe('inside the shell', () => {
  test('mounting listens to the eight panel events from any source and reads the panel state', async () => {
    const { context, calls, errors } = await showPanel(healthyAnswers());
    const sent = await calls();
    const listens = sent.filter((c) => c.command === 'plugin:event|listen');
    assert.deepEqual(listens.map((c) => c.args.event).sort(), PANEL_EVENTS);
    for (const { args } of listens) {
      assert.deepEqual(args.target, { kind: 'Any' }, args.event);
      assert.equal(typeof args.handler, 'number', args.event);
    }
    for (const command of NO_ARGUMENT_COMMANDS) {
      const made = sent.filter((c) => c.command === command);
      assert.ok(made.length > 0, `${command} was not sent`);
      for (const call of made) assert.equal(call.text, '{}', command);
    }
    const query = sent.find((c) => c.command === 'query_history');
    assert.equal(query.text, '{"query":{"text":"","filter":"all","device":null,"limit":60}}');
    // The two motion scripts that do not exist yet are answered with the page (the resolver's last
    // fallback) and fail to parse; nothing else may fail.
    assert.ok(errors.every((message) => /Unexpected token '<'/.test(message)), errors.join('\n'));
    await context.close();
  });

  test('native events reach the panel: a history change queries again, a recognised title replaces the text', async () => {
    const answers = healthyAnswers();
    answers.query_history = { value: { items: [item('a', 'first text'), item('b', 'second')], nextCursor: null, total: 2 } };
    const { context, page, calls } = await showPanel(answers);
    const queries = async () => (await calls()).filter((c) => c.command === 'query_history').length;
    const before = await queries();
    await page.evaluate(() => window.__standIn.emit('history_changed'));
    await settle(page);
    assert.equal(await queries(), before + 1);
    await page.evaluate(() => window.__standIn.emit('ocr_changed', { id: 'b', title: '识别出的标题', recognizedAt: 1 }));
    await settle(page);
    assert.equal(await page.locator('#item-b .item-title').textContent(), '识别出的标题');
    assert.equal(await page.locator('#item-a .item-title').textContent(), 'first text');
    await context.close();
  });

  test('a failed read shows its text in the list', async () => {
    const answers = { ...healthyAnswers(), query_history: { error: '查询失败，请重试' } };
    const { context, page } = await showPanel(answers);
    assert.equal(await page.getByRole('alert').locator('p').textContent(), '查询失败，请重试');
    await context.close();
  });

  test('the settings menu shows the application version', async () => {
    const { context, page } = await showPanel(healthyAnswers());
    await page.getByRole('button', { name: '设置' }).click();
    await settle(page);
    assert.equal(await page.getByRole('menu', { name: '设置菜单' }).locator('.menu-foot').textContent(), '当前版本 v0.2.6');
    await context.close();
  });

  test('history text is shown as text', async () => {
    const answers = healthyAnswers();
    const markup = '<img src=x onerror="window.__injected=1"><b>bold</b>';
    answers.query_history = { value: { items: [item('m', markup)], nextCursor: null, total: 1 } };
    const { context, page } = await showPanel(answers);
    assert.equal(await page.locator('#item-m .item-title').textContent(), markup);
    assert.equal(await page.locator('#item-m img, #item-m b').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    await context.close();
  });
});

describe('security policy', () => {
  test('an inline script added to the page does not run', async () => {
    const { context, page } = await showPanel(healthyAnswers());
    await page.evaluate(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (event) => window.__violations.push(event.violatedDirective));
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.body.append(script);
      const handler = document.createElement('div');
      handler.setAttribute('onclick', 'window.__handlerRan = true;');
      document.body.append(handler);
      handler.click();
    });
    await settle(page);
    const violations = await page.evaluate(() => window.__violations);
    assert.equal(await page.evaluate(() => window.__inlineRan), undefined);
    assert.equal(await page.evaluate(() => window.__handlerRan), undefined);
    assert.ok(violations.some((directive) => directive.startsWith('script-src')), violations.join(', '));
    await context.close();
  });
});

test('screenshot of the panel with a scripted history', async () => {
  const answers = healthyAnswers();
  answers.query_history = {
    value: {
      items: [
        item('t1', '会议纪要：周三下午三点在 3 号会议室讨论发布计划'),
        item('l1', 'https://example.com/docs/getting-started', { kind: 'link', source: 'Firefox' }),
        item('i1', '图片 · 1280 × 720', { kind: 'image', source: 'Screenshot', image: { width: 1280, height: 720, byteLength: 88000 } }),
        item('t2', 'The quick brown fox jumps over the lazy dog', { source: 'Terminal', device: 'laptop' }),
      ],
      nextCursor: 'next',
      total: 9,
    },
  };
  answers.list_groups = { value: [{ id: 'group-0b5e8a56-6d5f-4b35-9a43-9f1d4d1b2a10', name: '工作', createdAt: 1 }] };
  const { context, page } = await showPanel(answers, { scale: 2 });
  await page.screenshot({ path: join(screenshotDir(), 'panel.png') });
  await context.close();
});
