// The built page, served from the generated table with its policy, in headless Chromium: in a plain
// browser, and inside a stand-in of the shell.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, screenshotDir, settle } from './harness/browser.mjs';
import { item, showPanel as showPagePanel } from './harness/panel-page.mjs';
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

const showPanel = (answers, options) => showPagePanel(browser, server.origin, answers, options);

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
    assert.equal(await page.locator('#item-b .title').textContent(), '识别出的标题');
    assert.equal(await page.locator('#item-a .title').textContent(), 'first text');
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
