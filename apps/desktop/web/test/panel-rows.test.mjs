// The history rows and their actions in the built page, under the page's clock: relative times
// and the shared ticker, the swipe to delete, delete and undo, favourites, smart copy, text-only
// rendering, and the screenshots a person looks at.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';
import { screenshotDir, settle, START_TIME } from './harness/browser.mjs';
import { item, pageOf, panelHarness } from './harness/panel-page.mjs';
import { healthyAnswers } from './harness/stand-in.mjs';

const SECOND = 1000;
const MINUTE = 60 * SECOND;

const showPanel = panelHarness();
const ago = (ms) => START_TIME.getTime() - ms;
const timeOf = (page, id) => page.locator(`#item-${id} time`).textContent();

function threeItems() {
  return [item('a', 'first'), item('b', 'second'), item('c', 'third')];
}

test('rows read their age from one shared clock, which stands still while the panel is hidden', async () => {
  const cases = [
    ['s59', 59 * SECOND, '刚刚'],
    ['s60', 60 * SECOND, '1 分钟前'],
    ['m60', 60 * MINUTE, '1 小时前'],
    ['m1440', 1440 * MINUTE, '1 天前'],
  ];
  const answers = healthyAnswers();
  answers.query_history = pageOf(cases.map(([id, age]) => item(id, id, { capturedAt: ago(age) })));
  const { context, page, emit } = await showPanel(answers);
  for (const [id, , expected] of cases) assert.equal(await timeOf(page, id), expected, id);
  assert.equal(
    await page.locator('#item-s60 time').getAttribute('datetime'),
    new Date(ago(60 * SECOND)).toISOString(),
  );

  await page.clock.runFor(SECOND);
  assert.equal(await timeOf(page, 's59'), '1 分钟前', 'the ticker moves on each second');

  await emit('panel_hidden');
  await page.clock.runFor(60 * SECOND);
  assert.equal(await timeOf(page, 's59'), '1 分钟前', 'no tick while hidden');
  await emit('panel_shown');
  await settle(page, 40);
  assert.equal(await timeOf(page, 's59'), '2 分钟前', 'showing ticks at once');
  await context.close();
});

test('a swipe reveals 删除 past half the button width, springs back short of it, and never pastes', async () => {
  const answers = healthyAnswers();
  answers.query_history = pageOf(threeItems());
  answers.activate_item = { value: '已发送粘贴请求' };
  const { context, page, calls } = await showPanel(answers);
  const drag = async (id, dx, dy) => {
    const box = await page.locator(`#item-${id}`).boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + dx, y + dy, { steps: 6 });
    await page.mouse.up();
    await settle(page, 40);
  };
  // What the user sees and can reach: how far the row stands from its place, and the delete
  // button when it is drawn and reachable.
  const state = (id) =>
    page.locator(`[data-wrap="${id}"]`).evaluate((wrap) => {
      const row = wrap.querySelector('.row');
      const button = wrap.querySelector('.swipe-delete');
      const reachable = getComputedStyle(button).visibility === 'visible' && !button.inert && button.tabIndex === 0;
      return {
        revealed: wrap.classList.contains('revealed'),
        shifted: row.classList.contains('shifted'),
        offset: Math.round(row.getBoundingClientRect().left - wrap.getBoundingClientRect().left) || 0,
        button: reachable ? button.textContent : null,
      };
    });
  const hidden = { revealed: false, shifted: false, offset: 0, button: null };

  // The row springs back on the page clock (the motion scripts) or by a CSS transition, which runs
  // on the browser's real time: wait for the outcome instead of a fixed time, so a busy machine
  // cannot fail the test.
  const settled = async (id, want) => {
    await settle(page, 400);
    let now = await state(id);
    for (const until = Date.now() + 15_000; Date.now() < until; now = await state(id)) {
      if (JSON.stringify(now) === JSON.stringify(want)) break;
      await page.clock.runFor(40);
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    return now;
  };
  const shown = { revealed: true, shifted: true, offset: -76, button: '删除' };

  await drag('b', -30, 0);
  await settle(page, 200);
  assert.deepEqual(await settled('b', hidden), hidden, '30 px springs back');
  await drag('b', -40, 0);
  assert.deepEqual(await settled('b', shown), shown, '40 px reveals');
  assert.equal((await calls('activate_item')).length, 0, 'the click that ends a swipe is swallowed');

  await page.locator('#item-b').click();
  assert.equal((await state('b')).revealed, false, 'a click on the revealed row only hides its button');
  assert.equal((await calls('activate_item')).length, 0);

  await drag('a', 3, 20);
  assert.deepEqual(await settled('a', hidden), hidden, 'a mostly vertical drag moves nothing');
  await drag('c', -50, 0);
  await page.locator('#item-a').click();
  await settle(page);
  assert.equal((await state('c')).revealed, false, 'a press on another row hides the revealed button');
  assert.equal((await calls('activate_item')).at(-1).text, '{"id":"a","action":"paste","draft":null}', 'and that click pastes');
  await context.close();
});

test('after deleting A then B only B can be undone, and the undo offer ends 10 s after B', async () => {
  const items = [item('a', 'first'), item('b', 'second'), item('c', 'third'), item('d', 'fourth')];
  const answers = healthyAnswers();
  answers.query_history = pageOf(items);
  answers.delete_item = { value: null };
  answers.undo_delete = { value: null };
  const { context, page, calls, answer } = await showPanel(answers);
  const undoButton = page.locator('.footer').getByRole('button', { name: '撤销上次删除' });
  const remove = async (id) => {
    await page.locator(`#item-${id}`).focus();
    await page.keyboard.press('Delete');
    await settle(page, 40);
    await page.keyboard.press('Enter');
    await settle(page, 40);
  };
  const leaveOut = (ids) => answer('query_history', pageOf(items.filter((entry) => !ids.includes(entry.id))));

  assert.equal(await undoButton.isDisabled(), true);
  await leaveOut(['a']);
  await remove('a');
  assert.equal(await page.locator('.toast-text').textContent(), '已删除，可在 10 秒内撤销');
  await page.clock.runFor(3 * SECOND);
  await leaveOut(['a', 'b']);
  await remove('b');
  assert.deepEqual((await calls('delete_item')).map((call) => call.text), ['{"id":"a"}', '{"id":"b"}']);
  const rows = page.locator('.list .swipe-wrap:not(.motion-ghost) .row');
  assert.deepEqual(await rows.evaluateAll((list) => list.map((row) => row.id)), ['item-c', 'item-d']);
  await page.getByRole('status').getByRole('button', { name: '撤销' }).click();
  await settle(page);
  assert.deepEqual((await calls('undo_delete')).map((call) => call.text), ['{"id":"b"}']);
  assert.equal(await page.locator('.toast-text').textContent(), '已恢复记录');
  assert.equal(await undoButton.isDisabled(), true, 'nothing left to undo');

  await remove('c');
  await page.clock.runFor(10 * SECOND - 200);
  assert.equal(await undoButton.isDisabled(), false);
  assert.equal(await page.locator('.toast-text').textContent(), '可撤销上次删除', 'the toast keeps the offer after its notice');
  await page.clock.runFor(200);
  assert.equal(await undoButton.isDisabled(), true);
  assert.equal(await page.locator('.toast').count(), 0);
  await context.close();
});

test('one action at a time: while a set_favorite answer is pending further clicks send nothing', async () => {
  const answers = healthyAnswers();
  answers.query_history = pageOf(threeItems());
  answers.set_favorite = { value: null, delayMs: 500 };
  answers.activate_item = { value: '已发送粘贴请求' };
  const { context, page, calls, answer } = await showPanel(answers);
  const star = page.locator('[data-star="a"]');
  await star.click();
  await star.dispatchEvent('click');
  await page.locator('#item-b').click();
  await page.keyboard.press('Enter');
  assert.equal(await star.isDisabled(), true);
  await settle(page, 600);
  assert.deepEqual((await calls('set_favorite')).map((call) => call.text), ['{"id":"a","value":true}']);
  assert.equal((await calls('activate_item')).length, 0);
  assert.equal(await star.getAttribute('aria-pressed'), 'true');
  assert.equal(await star.getAttribute('aria-label'), '取消收藏');
  assert.equal(await page.locator('.toast-text').textContent(), '已收藏');

  // In the 收藏 filter, taking the star off removes the row at once.
  await answer('query_history', pageOf([item('a', 'first', { favorite: true })]));
  await page.getByRole('navigation', { name: '历史筛选' }).getByRole('button', { name: '收藏' }).click();
  await settle(page);
  await page.locator('[data-star="a"]').click();
  await settle(page, 600);
  assert.equal(await page.locator('#item-a').count(), 0);
  assert.equal(await page.locator('.toast-text').textContent(), '已取消收藏');
  await context.close();
});

test('smart copy: Ctrl+Enter copies the one verification code, Ctrl+click copies a plain text as it is', async () => {
  const answers = healthyAnswers();
  answers.query_history = pageOf([
    item('code', '【云服务】您的验证码 482913，5 分钟内有效。'),
    item('plain', '  plain words  '),
    item('shot', '截图', { kind: 'image', image: { width: 4, height: 3, byteLength: 40 } }),
  ]);
  answers.activate_item = { value: '已复制' };
  answers.recognize_image = { value: { engineVersion: 1, text: ' ', language: 'en', recognizedAt: 1 } };
  const { context, page, calls } = await showPanel(answers);
  await page.getByRole('textbox', { name: '搜索剪贴板内容、应用或设备' }).press('Control+Enter');
  await settle(page);
  assert.equal(await page.locator('.toast-text').textContent(), '已智能提取并复制');
  await page.locator('#item-plain .title').click({ modifiers: ['Control'] });
  await settle(page);
  assert.equal(await page.locator('.toast-text').textContent(), '已复制文字');
  assert.deepEqual((await calls('activate_item')).map((call) => call.text), [
    '{"id":"code","action":"copy_text","draft":"482913"}',
    '{"id":"plain","action":"copy_text","draft":"plain words"}',
  ]);

  await page.locator('#item-shot .title').click({ modifiers: ['Control'] });
  await settle(page);
  assert.deepEqual((await calls('recognize_image')).map((call) => call.text), ['{"id":"shot","language":null,"force":false}']);
  assert.equal(await page.locator('.toast-text').textContent(), '未识别到可复制的文字，系统剪贴板未更改');
  assert.equal((await calls('activate_item')).length, 2, 'nothing is copied for an empty recognition');
  await context.close();
});

test('item text, source and device are shown as characters; the accessible name keeps whole characters', async () => {
  const markup = '<img src=x onerror="window.__injected=1"><b>bold</b>';
  const emoji = `${'x'.repeat(79)}😀 tail`;
  const answers = healthyAnswers();
  answers.query_history = pageOf([
    item('m', markup, { source: '<i>src</i>', device: '<u>dev</u>' }),
    item('e', emoji),
    item('n', `line one\r\nline two`),
    item('blank', '\nsecond line'),
  ]);
  const { context, page } = await showPanel(answers);
  assert.equal(await page.locator('#item-m .title').textContent(), markup);
  assert.match(await page.locator('#item-m .meta').textContent(), /^<i>src<\/i> · <u>dev<\/u> · /);
  assert.equal(await page.locator('#item-m .device-marker').getAttribute('aria-label'), '来源设备 · <u>dev</u>');
  assert.equal(await page.locator('#item-m img, #item-m b, #item-m i, #item-m u').count(), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);

  assert.equal(await page.locator('#item-e').getAttribute('aria-label'), `Code，${'x'.repeat(79)}`);
  assert.equal(await page.locator('#item-m').getAttribute('aria-label'), `<i>src</i>，${markup}`);
  assert.equal(await page.locator('#item-n .title').textContent(), 'line one');
  assert.equal(await page.locator('#item-blank .title').textContent(), '空行文本');
  assert.equal(await page.locator('#item-n .device-marker').getAttribute('aria-label'), '本机设备 · Linux');
  await context.close();
});

test('screenshots of the panel with a scripted history', async () => {
  const answers = healthyAnswers();
  answers.query_history = pageOf(
    [
      item('t1', '会议纪要：周三下午三点在 3 号会议室讨论发布计划，请提前准备材料', { source: '飞书', capturedAt: ago(20 * SECOND) }),
      item('l1', 'https://example.com/docs/getting-started', {
        kind: 'link',
        source: 'Firefox',
        favorite: true,
        capturedAt: ago(12 * MINUTE),
      }),
      item('i1', '屏幕截图', {
        kind: 'image',
        source: 'Screenshot',
        image: { width: 1280, height: 720, byteLength: 88000 },
        capturedAt: ago(3 * 60 * MINUTE),
      }),
      item('t2', 'The quick brown fox jumps over the lazy dog', {
        source: 'Terminal',
        device: 'ThinkPad X1',
        capturedAt: ago(2 * 1440 * MINUTE),
      }),
      item('p1', '验证码 482913，请勿泄露', { source: 'Messages', device: 'Pixel 8', capturedAt: ago(5 * 1440 * MINUTE) }),
    ],
    'next',
    42,
  );
  answers.list_groups = { value: [{ id: 'group-0b5e8a56-6d5f-4b35-9a43-9f1d4d1b2a10', name: '工作', createdAt: 1 }] };
  answers.list_devices = {
    value: [
      { name: '这台电脑', count: 30, isLocal: true },
      { name: 'ThinkPad X1', count: 8, isLocal: false },
      { name: 'Pixel 8', count: 4, isLocal: false },
    ],
  };
  answers.delete_item = { value: null };
  const { context, page, answer } = await showPanel(answers, { scale: 2 });
  await page.screenshot({ path: join(screenshotDir(), 'panel.png') });
  await answer('query_history', pageOf(answers.query_history.value.items.filter((entry) => entry.id !== 'l1'), 'next', 41));

  await page.locator('#item-l1').focus();
  await page.keyboard.press('Delete');
  await settle(page, 300);
  await page.screenshot({ path: join(screenshotDir(), 'panel-revealed.png') });
  await page.keyboard.press('Enter');
  await page.getByRole('button', { name: '来源设备筛选' }).click();
  await settle(page, 300);
  await page.screenshot({ path: join(screenshotDir(), 'panel-deleted-device-menu.png') });
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: '设置', exact: true }).click();
  await settle(page, 300);
  await page.screenshot({ path: join(screenshotDir(), 'panel-settings-menu.png') });
  await page.getByRole('menuitem', { name: '设置' }).click();
  await settle(page, 300);
  await page.screenshot({ path: join(screenshotDir(), 'panel-dialog.png') });
  await context.close();
});
