// The built page, served from the generated table with its policy, in headless Chromium: in a plain
// browser, and inside a stand-in of the shell, with the window's controls, the capture status and
// the pointer and drag requests the page sends to the shell.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { screenshotDir, settle } from './harness/browser.mjs';
import { item, panelHarness } from './harness/panel-page.mjs';
import { healthyAnswers } from './harness/stand-in.mjs';

const PANEL_EVENTS = [
  'capture_status_changed',
  'cloud_content_skipped',
  'groups_changed',
  'history_changed',
  'ocr_changed',
  'panel_geometry_changed',
  'panel_hidden',
  'panel_shown',
  'settings_changed',
];
const NO_ARGUMENT_COMMANDS = ['get_panel_pinned', 'list_devices', 'list_groups', 'get_runtime_status', 'get_settings', 'get_autostart'];

const showPanel = panelHarness();

describe('in a plain browser', () => {
  test('the list shows why it cannot read the history', async () => {
    const { context, page, response } = await showPanel();
    assert.match(response.headers()['content-security-policy'], /^default-src 'self'; script-src 'self' 'sha256-/);
    const alert = page.getByRole('alert');
    await assert.doesNotReject(alert.waitFor({ state: 'visible', timeout: 15_000 }));
    assert.equal(await alert.locator('strong').textContent(), '暂时无法读取历史');
    assert.equal(await alert.locator('p').textContent(), '请启动桌面应用以使用系统剪贴板。');
    await page.screenshot({ path: join(screenshotDir(), 'panel-plain-browser.png') });
    await context.close();
  });
});

describe('inside the shell', () => {
  test('mounting listens to the nine panel events from any source and reads the panel state', async () => {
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
    assert.deepEqual(errors, []);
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

describe('the window controls and the capture status', () => {
  test('pin, minimize and close send their commands; pin shows its state; failures go to the toast with their prefixes', async () => {
    const answers = healthyAnswers();
    answers.set_panel_pinned = { value: true, delayMs: 100, cases: [{ match: { enabled: false }, value: false, delayMs: 100 }] };
    answers.hide_panel = { value: null };
    const { context, page, calls, answer } = await showPanel(answers);
    const toast = () => page.locator('.toast-text').textContent();
    const pin = page.getByRole('button', { name: '保持显示' });
    const pinState = async () => ({
      pressed: await pin.getAttribute('aria-pressed'),
      title: await pin.getAttribute('title'),
      panel: await page.locator('main').getAttribute('class'),
    });
    const unpinned = { pressed: 'false', title: '固定在右下角并保持显示', panel: 'panel' };
    const pinnedState = { pressed: 'true', title: '取消保持显示，恢复自动收起', panel: 'panel is-pinned' };
    assert.deepEqual(await pinState(), unpinned);

    for (const [enabled, state, notice] of [
      [true, pinnedState, '已保持显示'],
      [false, unpinned, '已恢复自动收起'],
    ]) {
      await pin.click();
      assert.equal(await pin.isDisabled(), true, 'no second request while one runs');
      await settle(page);
      assert.equal((await calls('set_panel_pinned')).at(-1).text, JSON.stringify({ enabled }));
      assert.deepEqual(await pinState(), state);
      assert.equal(await toast(), notice);
    }

    const cases = [
      // [button, title, command, arguments sent, failure text shown for the error "窗口不可用"]
      ['保持显示', '固定在右下角并保持显示', 'set_panel_pinned', '{"enabled":true}', '窗口不可用'],
      ['最小化到托盘', '最小化到托盘，可通过托盘图标或快捷键恢复', 'plugin:window|minimize', '{"label":"main"}', '无法最小化：窗口不可用'],
      ['关闭面板', '关闭面板（Esc），继续在托盘运行', 'hide_panel', '{}', '窗口不可用'],
    ];
    for (const [name, title, command, sent, shown] of cases) {
      const button = page.getByRole('button', { name, exact: true });
      assert.equal(await button.getAttribute('title'), title, name);
      await answer(command, { error: '窗口不可用' });
      await button.click();
      await settle(page);
      assert.equal((await calls(command)).at(-1).text, sent, name);
      assert.equal(await toast(), shown, name);
    }
    assert.deepEqual(await pinState(), unpinned, 'a failed pin request changes nothing');
    assert.equal(await pin.isDisabled(), false);
    await context.close();
  });

  test('the capture-status button reads 连接中… until the first status, then the state; the warning line shows the last error', async () => {
    const answers = healthyAnswers();
    const status = answers.get_runtime_status.value;
    const settings = answers.get_settings.value;
    answers.get_runtime_status = { value: status, delayMs: 600 };
    const { context, page, answer, emit } = await showPanel(answers);
    const button = page.locator('.footer .capture-status');
    const shown = async () => ({
      text: await button.textContent(),
      paused: await button.evaluate((element) => element.classList.contains('paused')),
      disabled: await button.isDisabled(),
      warning: (await page.locator('.warning[role="status"]').allTextContents())[0] ?? null,
    });
    assert.deepEqual(await shown(), { text: '连接中…', paused: false, disabled: true, warning: null });

    const cases = [
      // [settings.paused, status.captureState, status.lastError, what the footer and warning show]
      [false, 'recording', null, { text: '记录中', paused: false, disabled: false, warning: null }],
      [false, 'recording', '', { text: '记录中', paused: false, disabled: false, warning: null }],
      [false, 'error', '无法读取剪贴板', { text: '记录异常', paused: false, disabled: false, warning: '无法读取剪贴板' }],
      [true, 'error', null, { text: '已暂停', paused: true, disabled: false, warning: null }],
      [true, 'recording', '', { text: '已暂停', paused: true, disabled: false, warning: null }],
    ];
    for (const [paused, captureState, lastError, expected] of cases) {
      await answer('get_runtime_status', { value: { ...status, captureState, lastError } });
      await answer('get_settings', { value: { ...settings, paused } });
      await emit('capture_status_changed');
      await settle(page, 600);
      assert.deepEqual(await shown(), expected, `${paused} ${captureState}`);
      if (lastError) await page.screenshot({ path: join(screenshotDir(), 'panel-capture-error.png') });
    }
    await context.close();
  });

  test('the pause toggle sends the whole settings with paused inverted, then reads them again; a failure goes to the toast', async () => {
    const answers = healthyAnswers();
    const settings = { autoReceiveClipboard: true, paused: false, excludedApps: ['KeePassXC'], shortcut: 'Alt+Shift+V', retentionDays: 7 };
    answers.get_settings = { value: settings };
    answers.update_settings = { value: null };
    const { context, page, calls, answer } = await showPanel(answers);
    const button = page.locator('.footer .capture-status');
    for (const [paused, text] of [
      [true, '已暂停'],
      [false, '记录中'],
    ]) {
      // What the native side holds once the change is made.
      await answer('get_settings', { value: { ...settings, paused } });
      const reads = (await calls('get_settings')).length;
      await button.click();
      await settle(page);
      assert.equal((await calls('update_settings')).at(-1).text, JSON.stringify({ settings: { ...settings, paused } }));
      assert.equal((await calls('get_settings')).length, reads + 1, 'read again after the change');
      assert.equal(await button.textContent(), text);
    }

    await answer('update_settings', { error: '保存设置失败' });
    await button.click();
    await settle(page);
    assert.equal(await page.locator('.toast-text').textContent(), '保存设置失败');
    assert.equal(await button.textContent(), '记录中');
    assert.equal(await button.isDisabled(), false);
    await context.close();
  });

  test('status reads: a failure shows the list error until the next list query; an answer to a superseded read is dropped', async () => {
    const answers = healthyAnswers();
    answers.query_history = { value: { items: [item('a', 'first')], nextCursor: null, total: 1 } };
    const status = answers.get_runtime_status.value;
    const settings = answers.get_settings.value;
    const { context, page, answer, emit } = await showPanel(answers);
    const button = page.locator('.footer .capture-status');
    const alert = page.getByRole('alert');

    await answer('get_runtime_status', { error: '读取状态失败' });
    await emit('settings_changed');
    await settle(page);
    assert.equal(await alert.locator('p').textContent(), '读取状态失败');
    assert.equal(await button.textContent(), '记录中', 'the last status is kept');
    await answer('get_runtime_status', { value: status });
    await emit('history_changed');
    await settle(page);
    assert.equal(await alert.count(), 0, 'the next list query clears it');

    const cases = [
      // [the slow answer of the older read, which arrives after the newer read's answer]
      ['an older success', { value: { ...settings, paused: false }, delayMs: 400 }],
      ['an older failure', { error: '读取设置失败', delayMs: 400 }],
    ];
    for (const [id, older] of cases) {
      await answer('get_settings', { value: { ...settings, paused: false } });
      await emit('settings_changed');
      await settle(page);
      await answer('get_settings', older);
      await emit('settings_changed');
      await answer('get_settings', { value: { ...settings, paused: true } });
      await emit('capture_status_changed');
      await settle(page, 600);
      assert.equal(await button.textContent(), '已暂停', `${id} does not replace the newer answer`);
      assert.equal(await alert.count(), 0, `${id} shows no list error`);
    }
    await context.close();
  });

  test('pointer enter and leave reach the native side except for touch; a drag starts on one primary press while not pinned', async () => {
    const answers = healthyAnswers();
    answers.set_panel_pinned = { value: true };
    const { context, page, calls, answer } = await showPanel(answers);
    const panel = page.locator('main.panel');
    const sentSince = async (command, count) => (await calls(command)).slice(count).map((call) => call.text);

    const pointerCases = [
      // [event, pointer type, what "set_panel_pointer_inside" receives, or nothing]
      ['pointerenter', 'mouse', ['{"inside":true}']],
      ['pointerleave', 'mouse', ['{"inside":false}']],
      ['pointerenter', 'pen', ['{"inside":true}']],
      ['pointerleave', 'pen', ['{"inside":false}']],
      ['pointerenter', 'touch', []],
      ['pointerleave', 'touch', []],
    ];
    for (const [type, pointerType, sent] of pointerCases) {
      const seen = (await calls('set_panel_pointer_inside')).length;
      await panel.dispatchEvent(type, { pointerType });
      await settle(page, 40);
      assert.deepEqual(await sentSince('set_panel_pointer_inside', seen), sent, `${type} ${pointerType}`);
    }
    await answer('set_panel_pointer_inside', { error: '面板状态不可用' });
    await panel.dispatchEvent('pointerleave', { pointerType: 'mouse' });
    await settle(page, 40);
    assert.equal(await page.locator('.toast-text').textContent(), '面板状态不可用');

    const strip = page.getByLabel('拖动面板');
    const brand = page.locator('.footer .brand');
    assert.equal(await strip.getAttribute('title'), '按住此处拖动面板');
    assert.equal(await brand.getAttribute('title'), '按住拖动面板');
    const dragCases = [
      // [where, mouse button, click count, whether a drag is asked for]
      [strip, 0, 1, true],
      [brand, 0, 1, true],
      [strip, 0, 2, false],
      [brand, 2, 1, false],
    ];
    for (const [area, button, detail, drags] of dragCases) {
      const seen = (await calls('plugin:window|start_dragging')).length;
      await area.dispatchEvent('mousedown', { button, detail });
      await settle(page, 40);
      const sent = drags ? ['{"label":"main"}'] : [];
      assert.deepEqual(await sentSince('plugin:window|start_dragging', seen), sent, `button ${button}, ${detail} click(s)`);
    }
    await answer('plugin:window|start_dragging', { error: '窗口管理器拒绝' });
    await strip.dispatchEvent('mousedown', { button: 0, detail: 1 });
    await settle(page, 40);
    assert.equal(await page.locator('.toast-text').textContent(), '无法拖动窗口：窗口管理器拒绝');

    await page.getByRole('button', { name: '保持显示' }).click();
    await settle(page);
    const seen = (await calls('plugin:window|start_dragging')).length;
    for (const area of [strip, brand]) await area.dispatchEvent('mousedown', { button: 0, detail: 1 });
    await settle(page, 40);
    assert.deepEqual(await sentSince('plugin:window|start_dragging', seen), [], 'a pinned panel stays where it is');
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
