// The settings page and the clear-history confirm in the built page, under the page's clock: what
// a save sends and what follows it, the shortcut options, a refused save, the start-at-login
// switch, and clearing with its batch undo. Screenshots of the page and the confirm.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';
import { screenshotDir, settle, START_TIME } from './harness/browser.mjs';
import { item, pageOf, panelHarness } from './harness/panel-page.mjs';
import { healthyAnswers } from './harness/stand-in.mjs';

const showPanel = panelHarness();

const PRESETS = ['Ctrl+Shift+V', 'Ctrl+Alt+V', 'Alt+Shift+V', 'Ctrl+Shift+Space'];

function answersWith(settings = {}) {
  const answers = healthyAnswers();
  answers.get_settings = { value: { ...answers.get_settings.value, ...settings } };
  answers.update_settings = { value: null };
  return answers;
}

async function openFromMenu(page, name) {
  await page.getByRole('button', { name: '设置', exact: true }).click();
  await settle(page, 200);
  await page.getByRole('menuitem', { name }).click();
  await settle(page, 800);
}

const toast = (page) => page.locator('.toast-text').textContent();

/** What the page's fields hold and offer. */
const fields = (page) =>
  page.evaluate(() => ({
    shortcut: document.getElementById('shortcut').value,
    offered: [...document.getElementById('shortcut').options].map((option) => option.value),
    shortcutDisabled: document.getElementById('shortcut').disabled,
    retention: document.getElementById('retention').value,
    excluded: document.getElementById('excluded').value,
    saveDisabled: document.querySelector('.save-button').disabled,
  }));

test('a save sends the three fields over the stored settings, then the page starts again from what was stored', async () => {
  const answers = answersWith({ excludedApps: ['keepassxc'], autoReceiveClipboard: true });
  answers.get_runtime_status.delayMs = 300;
  const { context, page, calls, answer } = await showPanel(answers, { scale: 2 });
  await openFromMenu(page, '设置');

  const note = (text) => page.locator('.settings-page p').filter({ hasText: text }).textContent();
  assert.equal(await note('当前生效'), '当前生效：Ctrl+Shift+V。组合被占用时保留原快捷键。');
  assert.equal(await page.locator('.settings-value').textContent(), '系统密钥环');
  assert.deepEqual(await fields(page), {
    shortcut: 'Ctrl+Shift+V',
    offered: PRESETS,
    shortcutDisabled: false,
    retention: '30',
    excluded: 'keepassxc',
    saveDisabled: false,
  });
  assert.deepEqual(
    await page.locator('#retention option').allTextContents(),
    ['7 天', '30 天', '90 天', '365 天'],
  );
  assert.equal(await page.locator('#excluded').getAttribute('placeholder'), '例如 chrome.exe\n每行一个进程文件名');
  await page.screenshot({ path: join(screenshotDir(), 'settings-page.png') });

  await page.locator('#shortcut').selectOption('Ctrl+Alt+V');
  assert.equal(await toast(page), '全局快捷键已更改，点击保存设置生效');
  await page.locator('#retention').selectOption('90');
  assert.equal(await toast(page), '普通历史保留已更改，点击保存设置生效');
  // One name twice in two cases behind a comma, a second in capitals, an empty line, a full-width comma.
  await page.locator('#excluded').fill('Chrome.exe, chrome.EXE\nFIREFOX.EXE\n\nkeepassxc，Chrome.exe ');
  await page.keyboard.press('Tab');
  assert.equal(await toast(page), '排除应用已更改，点击保存设置生效');

  // As the native side would store it; the panel reads it back after the save.
  const stored = {
    autoReceiveClipboard: true,
    paused: false,
    excludedApps: ['chrome.exe', 'firefox.exe', 'keepassxc'],
    shortcut: 'Ctrl+Alt+V',
    retentionDays: 90,
  };
  await answer('get_settings', { value: stored });
  await answer('update_settings', { value: null, delayMs: 200 });
  const reads = (await calls('get_settings')).length;
  await page.getByRole('button', { name: '保存设置' }).click();
  await settle(page, 80);
  assert.equal(await page.locator('.save-button').textContent(), '✓正在保存…');
  assert.deepEqual(
    await page.evaluate(() => ['shortcut', 'retention', 'excluded'].map((id) => document.getElementById(id).disabled)),
    [true, true, true],
  );
  await settle(page, 600);
  assert.deepEqual(
    (await calls('update_settings')).map((call) => call.text),
    [
      '{"settings":{"autoReceiveClipboard":true,"paused":false,"excludedApps":["chrome.exe","firefox.exe","keepassxc"],"shortcut":"Ctrl+Alt+V","retentionDays":90}}',
    ],
  );
  assert.ok((await calls('get_settings')).length > reads, 'the settings are read again');
  assert.equal(await toast(page), '设置已保存');
  assert.deepEqual(await fields(page), {
    shortcut: 'Ctrl+Alt+V',
    offered: PRESETS,
    shortcutDisabled: false,
    retention: '90',
    excluded: 'chrome.exe\nfirefox.exe\nkeepassxc',
    saveDisabled: false,
  });
  assert.equal(await page.locator('.saved-notice').textContent(), '', 'a new page, without the notice');

  // Nothing changed: the same page stays and says so itself.
  await page.getByRole('button', { name: '保存设置' }).click();
  await settle(page, 600);
  assert.equal(await page.locator('.saved-notice').textContent(), '设置已保存');
  assert.equal(await toast(page), '设置已保存');
  assert.equal((await calls('update_settings')).length, 2);
  await context.close();
});

test('the shortcut select shows a stored value no longer offered first and holds the save back; without options nothing can be saved', async () => {
  const cases = [
    // [what, stored shortcut, options answer, offered, the alert]
    ['a stored value not offered', 'Ctrl+Alt+Q', { value: PRESETS }, ['Ctrl+Alt+Q', ...PRESETS], null],
    ['options that fail', 'Ctrl+Shift+V', { error: 'x' }, ['Ctrl+Shift+V'], '快捷键选项加载失败，请关闭设置后重试。'],
  ];
  for (const [what, shortcut, options, offered, alert] of cases) {
    const answers = answersWith({ shortcut });
    answers.get_shortcut_options = options;
    const { context, page, calls } = await showPanel(answers);
    await openFromMenu(page, '设置');
    const shown = await fields(page);
    assert.deepEqual([shown.shortcut, shown.offered, shown.saveDisabled], [shortcut, offered, true], what);
    assert.equal(shown.shortcutDisabled, alert !== null, `${what}: the select`);
    const alerts = await page.locator('.settings-page [role="alert"]').allTextContents();
    assert.deepEqual(alerts.filter(Boolean), alert === null ? [] : [alert], what);
    await page.locator('.settings-form').evaluate((form) => form.requestSubmit());
    await settle(page);
    assert.equal((await calls('update_settings')).length, 0, `${what}: a submit sends nothing`);
    if (alert === null) {
      await page.locator('#shortcut').selectOption('Alt+Shift+V');
      assert.deepEqual((await fields(page)).offered, PRESETS, 'a preset chosen, the extra option goes');
      assert.equal((await fields(page)).saveDisabled, false);
    }
    await context.close();
  }
});

test('a refused save shows the native text and keeps what the user entered', async () => {
  const answers = answersWith();
  answers.update_settings = { error: '这个快捷键已被占用，原设置已保留，请选择其他组合' };
  const { context, page, calls } = await showPanel(answers);
  await openFromMenu(page, '设置');
  await page.locator('#shortcut').selectOption('Ctrl+Shift+Space');
  await page.locator('#excluded').fill('Code.exe');
  const reads = (await calls('get_settings')).length;
  await page.getByRole('button', { name: '保存设置' }).click();
  await settle(page);
  assert.equal(
    await page.locator('.settings-form > [role="alert"]').textContent(),
    '这个快捷键已被占用，原设置已保留，请选择其他组合',
  );
  const shown = await fields(page);
  assert.deepEqual([shown.shortcut, shown.excluded, shown.saveDisabled], ['Ctrl+Shift+Space', 'Code.exe', false]);
  assert.equal((await calls('get_settings')).length, reads, 'nothing to read again');
  assert.equal(await page.locator('.saved-notice').textContent(), '');
  await context.close();
});

test('the start-at-login switch flips through the panel runner and reports in the toast; unknown, it is held', async () => {
  const answers = answersWith();
  answers.set_autostart = { value: true, delayMs: 100, cases: [{ match: { enabled: false }, value: false }] };
  const { context, page, calls, answer } = await showPanel(answers);
  await openFromMenu(page, '设置');
  const toggle = page.getByRole('switch', { name: '开机时启动' });
  const state = async () => [await toggle.getAttribute('aria-checked'), await toggle.isDisabled()];
  assert.deepEqual(await state(), ['false', false]);
  assert.equal(await page.getByText('开机启动状态暂不可用。').count(), 0);

  await toggle.click();
  await settle(page, 40);
  assert.deepEqual(await state(), ['false', true], 'held while the panel action runs');
  await settle(page, 200);
  assert.deepEqual(await state(), ['true', false]);
  assert.equal(await toast(page), '已开启开机启动');
  await toggle.click();
  await settle(page);
  assert.deepEqual(await state(), ['false', false]);
  assert.equal(await toast(page), '已关闭开机启动');
  assert.deepEqual((await calls('set_autostart')).map((call) => call.text), ['{"enabled":true}', '{"enabled":false}']);

  await answer('set_autostart', { error: '无法写入开机启动项' });
  await toggle.click();
  await settle(page);
  assert.deepEqual(await state(), ['false', false], 'a failure leaves the state');
  assert.equal(await toast(page), '无法写入开机启动项');

  // The state cannot be read: the switch is held and a note says so.
  await answer('get_autostart', { error: 'x' });
  await page.keyboard.press('Escape');
  await settle(page, 500);
  await emitShown(page);
  await openFromMenu(page, '设置');
  assert.deepEqual(await state(), ['false', true]);
  assert.equal(await page.getByText('开机启动状态暂不可用。').count(), 1);
  await context.close();
});

async function emitShown(page) {
  await page.evaluate(() => window.__standIn.emit('panel_shown'));
  await settle(page);
}

test('清理普通历史 clears through the panel runner: with items an undo until the native deadline, without items none, a failure keeps the confirm', async () => {
  const answers = healthyAnswers();
  answers.query_history = pageOf([item('a', '第一条'), item('b', '第二条'), item('c', '第三条')]);
  answers.undo_clear_history = { value: null };
  const { context, page, calls, answer } = await showPanel(answers, { scale: 2 });
  // The native deadline: 10 s after the clear, on the page's clock.
  const deadline = async () => (await page.evaluate(() => Date.now())) + 10_000;
  const cleared = async (token, count, extra = {}) =>
    answer('clear_history', { value: { token, count, expiresAt: await deadline() }, ...extra });
  await openFromMenu(page, '清理普通历史');
  await cleared('clear-1', 3, { delayMs: 100 });
  const dialog = page.getByRole('dialog', { name: '清理普通历史' });
  assert.deepEqual(await dialog.locator('.clear-confirm p').allTextContents(), [
    '清理全部未收藏的历史记录，收藏和分组内记录会保留。操作后 10 秒内可从提示中撤销。',
    '此操作会清理所有来源和分组中的普通记录，不受当前筛选影响。',
  ]);
  await page.screenshot({ path: join(screenshotDir(), 'settings-clear-confirm.png') });

  const queries = (await calls('query_history')).length;
  await dialog.getByRole('button', { name: '确认清理' }).click();
  await settle(page, 40);
  assert.deepEqual(
    [await dialog.getByRole('button', { name: '取消' }).isDisabled(), await dialog.getByRole('button', { name: '确认清理' }).isDisabled()],
    [true, true],
    'held while it runs',
  );
  await answer('query_history', pageOf([]));
  await settle(page, 300);
  assert.equal(await page.getByRole('dialog').count(), 0, 'closed after the clear');
  assert.deepEqual((await calls('clear_history')).map((call) => call.text), ['{}']);
  assert.ok((await calls('query_history')).length > queries, 'the list is read again');
  assert.equal(await toast(page), '已清理 3 条记录，10 秒内可撤销');
  const undo = page.locator('.toast').getByRole('button', { name: '撤销' });
  await page.clock.runFor(9_000);
  assert.equal(await undo.count(), 1, 'still undoable before the deadline');
  assert.equal(await page.locator('.toast-text').textContent(), '可撤销上次删除');
  await undo.click();
  await settle(page);
  assert.deepEqual((await calls('undo_clear_history')).map((call) => call.text), ['{"token":"clear-1"}']);
  assert.equal(await toast(page), '已恢复记录');

  // A second clear whose deadline passes: the offer goes with it.
  await cleared('clear-2', 1);
  await openFromMenu(page, '清理普通历史');
  await page.getByRole('button', { name: '确认清理' }).click();
  await settle(page);
  assert.equal(await page.getByRole('button', { name: '撤销上次删除' }).isDisabled(), false);
  await page.clock.runFor(10_500);
  assert.equal(await page.getByRole('button', { name: '撤销上次删除' }).isDisabled(), true, 'gone at the deadline');

  // Nothing ordinary to clear: no undo is offered.
  await cleared('clear-3', 0);
  await openFromMenu(page, '清理普通历史');
  await page.getByRole('button', { name: '确认清理' }).click();
  await settle(page);
  assert.equal(await toast(page), '没有需要清理的普通记录');
  assert.equal(await undo.count(), 0);

  // A refusal goes to the toast and the confirm stays open.
  await answer('clear_history', { error: '清理失败，请重试' });
  await openFromMenu(page, '清理普通历史');
  await page.getByRole('button', { name: '确认清理' }).click();
  await settle(page);
  assert.equal(await toast(page), '清理失败，请重试');
  assert.equal(await dialog.count(), 1);
  assert.equal(await dialog.getByRole('button', { name: '确认清理' }).isDisabled(), false);
  await context.close();
});

test('the settings parts are drawn at their sizes', async () => {
  const { context, page } = await showPanel(answersWith());
  await openFromMenu(page, '设置');
  const looks = await page.evaluate(() => {
    const style = (selector) => getComputedStyle(document.querySelector(selector));
    const track = document.querySelector('.switch');
    const knob = document.querySelector('.switch-knob');
    const off = [style('.switch').backgroundColor, style('.switch-knob').transform];
    const moves = [style('.switch').transitionDuration, style('.switch-knob').transitionDuration];
    // The switch turned on, read without waiting for its transition.
    track.style.transition = knob.style.transition = 'none';
    track.setAttribute('aria-checked', 'true');
    return {
      text: style('.settings-page').fontSize,
      row: [style('.settings-form .settings-row').paddingTop, style('.settings-form .settings-row').borderBottomWidth],
      select: style('#shortcut').maxWidth,
      excluded: style('#excluded').height,
      track: [style('.switch').width, style('.switch').height],
      knob: style('.switch-knob').width,
      off,
      on: [style('.switch').backgroundColor, style('.switch-knob').transform],
      moves,
      saveBar: style('.save-bar').position,
      save: [style('.save-button').minHeight, style('.save-button').borderTopLeftRadius],
    };
  });
  assert.deepEqual(looks, {
    text: '11px',
    row: ['12px', '1px'],
    select: '180px',
    excluded: '68px',
    track: ['28px', '16px'],
    knob: '12px',
    off: ['rgb(200, 205, 213)', 'none'],
    on: ['rgb(76, 145, 237)', 'matrix(1, 0, 0, 1, 12, 0)'],
    moves: ['0.18s', '0.18s'],
    saveBar: 'sticky',
    save: ['39px', '9px'],
  });
  await context.close();
});
