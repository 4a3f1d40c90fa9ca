// The panel's list: the query with its debounce and generations, paging, the empty states, the
// keyboard, the toast and the reactions to native events, in the built page under the page's clock.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { settle } from './harness/browser.mjs';
import { item, pageOf, panelHarness } from './harness/panel-page.mjs';
import { healthyAnswers } from './harness/stand-in.mjs';

const GROUP = 'group-0b5e8a56-6d5f-4b35-9a43-9f1d4d1b2a10';

const showPanel = panelHarness();
const rowIds = (page) => page.locator('.list .row').evaluateAll((rows) => rows.map((row) => row.id.slice(5)));
const selectedId = (page) => page.locator('.list .row.selected').evaluate((row) => row.id.slice(5));
const focusedId = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.className);

test('typing sends one query 120 ms after the last key, a late answer is dropped, clearing queries at once', async () => {
  const answers = healthyAnswers();
  answers.query_history = {
    ...pageOf([item('all', 'everything')]),
    cases: [
      { match: { query: { text: 'a' } }, ...pageOf([item('late', 'late answer')]), delayMs: 400 },
      { match: { query: { text: 'ab' } }, ...pageOf([item('ab', 'ab answer')]) },
    ],
  };
  const { context, page, calls } = await showPanel(answers);
  const search = page.getByRole('textbox', { name: '搜索剪贴板内容、应用或设备' });
  const sentSince = async (count) => (await calls('query_history')).slice(count).map((call) => call.text);
  let seen = (await calls('query_history')).length;

  await search.pressSequentially('ab');
  await page.clock.runFor(119);
  assert.deepEqual(await sentSince(seen), []);
  await page.clock.runFor(1);
  assert.deepEqual(await sentSince(seen), ['{"query":{"text":"ab","filter":"all","device":null,"limit":60}}']);
  await settle(page);
  assert.deepEqual(await rowIds(page), ['ab']);

  // "a" is asked and answered late, after "ab" has been asked and answered.
  seen = (await calls('query_history')).length;
  await search.press('Backspace');
  await page.clock.runFor(120);
  await search.press('b');
  await settle(page, 800);
  assert.deepEqual((await calls('query_history')).slice(seen).map((call) => call.args.query.text), ['a', 'ab']);
  assert.deepEqual(await rowIds(page), ['ab']);

  seen = (await calls('query_history')).length;
  await search.fill('');
  await page.clock.runFor(1);
  assert.deepEqual(await sentSince(seen), ['{"query":{"text":"","filter":"all","device":null,"limit":60}}']);
  await context.close();
});

test('every empty state shows its heading and line', async () => {
  const answers = healthyAnswers();
  answers.query_history = { ...pageOf([]), delayMs: 100 };
  answers.list_groups = { value: [{ id: GROUP, name: '工作', createdAt: 1 }] };
  answers.list_devices = { value: [{ name: '这台电脑', count: 0, isLocal: true }] };
  const { context, page, answer, emit } = await showPanel(answers);
  const ALL = '在任意应用复制文字或图片，这里会自动记录。';
  const SWITCH = '切换到「全部」查看剪贴板历史。';
  const NOT_FOUND = ['没有找到相关内容', '试试其他关键词或切换来源设备。'];
  const tab = (name) => page.getByRole('navigation', { name: '历史筛选' }).getByRole('button', { name, exact: true });
  const search = page.getByRole('textbox', { name: '搜索剪贴板内容、应用或设备' });
  const cases = [
    ['loading', async () => emit('history_changed'), ['正在读取历史…', ALL], 40],
    ['all', async () => {}, ['从一次复制开始', ALL]],
    ['saved', () => tab('收藏').click(), ['还没有收藏', SWITCH]],
    ['image', () => tab('图片').click(), ['还没有图片记录', SWITCH]],
    ['link', () => tab('链接').click(), ['从一次复制开始', SWITCH]],
    ['group', () => tab('工作').click(), ['这个分组还没有内容', '从「全部」打开记录详情即可加入内容。']],
    [
      'paused',
      async () => {
        await tab('全部').click();
        await answer('get_settings', { value: { ...answers.get_settings.value, paused: true } });
        await emit('settings_changed');
      },
      ['记录已暂停', ALL],
    ],
    ['search', () => search.fill('x'), NOT_FOUND],
    [
      'device',
      async () => {
        await search.fill('');
        await page.getByRole('button', { name: '来源设备筛选' }).click();
        await page.getByRole('menuitemradio', { name: /这台电脑/ }).click();
      },
      NOT_FOUND,
    ],
  ];
  for (const [id, act, expected, wait = 400] of cases) {
    await act();
    await settle(page, wait);
    const shown = await page.locator('.empty').evaluate((empty) => [
      empty.querySelector('h2').textContent,
      empty.querySelector('p').textContent,
    ]);
    assert.deepEqual(shown, expected, id);
  }
  await context.close();
});

test('arrow keys wrap, page older records at the end without duplicates, Enter pastes, Space opens the detail', async () => {
  const answers = healthyAnswers();
  answers.query_history = {
    ...pageOf([item('a', 'one'), item('b', 'two'), item('c', 'three')], [1_700_000_000_000, 'c'], 5),
    cases: [{ match: { query: { before: [1_700_000_000_000, 'c'] } }, ...pageOf([item('c', 'three'), item('d', 'four'), item('e', 'five')], null, 5) }],
  };
  answers.activate_item = { value: '已发送粘贴请求' };
  answers.get_item = { value: item('a', 'one') };
  const { context, page, calls } = await showPanel(answers);
  const search = page.getByRole('textbox', { name: '搜索剪贴板内容、应用或设备' });
  assert.equal(await selectedId(page), 'a');

  await search.press('ArrowUp');
  assert.equal(await selectedId(page), 'c', 'ArrowUp on the first row selects the last');
  assert.equal(await focusedId(page), 'search-input', 'the focus stays in the search box');

  await search.press('ArrowDown');
  await settle(page);
  const older = (await calls('query_history')).filter((call) => 'before' in call.args.query);
  assert.deepEqual(older.map((call) => call.text), ['{"query":{"text":"","filter":"all","device":null,"before":[1700000000000,"c"],"limit":60}}']);
  assert.deepEqual(await rowIds(page), ['a', 'b', 'c', 'd', 'e']);
  assert.equal(await selectedId(page), 'd', 'the first new item is selected');

  await page.locator('#item-d').focus();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await selectedId(page), 'a', 'without older items ArrowDown on the last row wraps');
  assert.equal(await focusedId(page), 'item-a', 'keys from a row move the focus along');

  await search.focus();
  await page.evaluate(() => {
    const input = document.querySelector('.search-input');
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true }));
  });
  await search.press('Enter');
  await settle(page);
  assert.deepEqual((await calls('activate_item')).map((call) => call.text), ['{"id":"a","action":"paste","draft":null}']);
  assert.equal(await page.locator('.toast-text').textContent(), '已发送粘贴请求');

  await search.press('Space');
  await settle(page);
  assert.deepEqual((await calls('get_item')).map((call) => call.text), ['{"id":"a"}']);
  const dialog = page.getByRole('dialog', { name: '内容详情' });
  assert.equal(await dialog.isVisible(), true);
  assert.deepEqual(await page.locator('.toast').evaluateAll((toasts) => toasts.map((toast) => toast.closest('dialog')?.tagName)), ['DIALOG']);
  await page.keyboard.press('Escape');
  await settle(page);
  assert.equal(await dialog.count(), 0);
  assert.equal(await focusedId(page), 'search-input');
  assert.equal((await calls('hide_panel')).length, 0, 'the dialog took that Escape');
  await context.close();
});

test('Ctrl+F takes the focus to the search box and selects its text; PageDown, PageUp, Home and End move by a page and to the ends', async () => {
  const rows = Array.from({ length: 12 }, (_, index) => item(`r${index}`, `row ${index}`));
  const answers = healthyAnswers();
  answers.query_history = {
    ...pageOf(rows, [1_700_000_000_000, 'c'], 13),
    cases: [{ match: { query: { before: [1_700_000_000_000, 'c'] } }, ...pageOf([rows[11], item('r12', 'row 12')], null, 13) }],
  };
  const { context, page } = await showPanel(answers);
  const search = page.getByRole('textbox', { name: '搜索剪贴板内容、应用或设备' });
  const searchSelection = () => page.evaluate(() => {
    const input = document.querySelector('.search-input');
    return [input.selectionStart, input.selectionEnd];
  });
  await search.fill('row');
  await settle(page, 400);

  for (const [id, from, chord] of [
    ['from the settings menu', () => page.getByRole('button', { name: '设置', exact: true }).click(), 'Control+f'],
    ['from a row, with Shift', () => page.locator('#item-r3').focus(), 'Control+Shift+F'],
  ]) {
    await from();
    await page.keyboard.press(chord);
    assert.equal(await focusedId(page), 'search-input', id);
    assert.deepEqual(await searchSelection(), [0, 3], id);
    assert.equal(await page.getByRole('menu').count(), 0, `${id}: the menus are closed`);
  }

  // The page step is the rows that fit in the list less one; this layout must make it more than one.
  const step = await page.evaluate(() => {
    const list = document.querySelector('.panel .list');
    return Math.max(1, Math.floor(list.clientHeight / list.querySelector('.row').offsetHeight) - 1);
  });
  assert.ok(step >= 2, `page step ${step}`);
  const twoPages = Math.min(11, 2 * step);
  await page.locator('#item-r0').focus();
  const fromRow = [
    ['End', 11],
    ['Home', 0],
    ['PageDown', step],
    ['PageDown', twoPages],
    ['PageUp', twoPages - step],
    ['Home', 0],
    ['PageUp', 0],
    ['End', 11],
    ['ArrowUp', 10],
    ['PageDown', 11],
  ];
  for (const [key, index] of fromRow) {
    await page.keyboard.press(key);
    assert.equal(await selectedId(page), `r${index}`, `${key} to ${index}`);
    assert.equal(await focusedId(page), `item-r${index}`, `${key} focuses the row`);
  }
  await page.keyboard.press('PageDown');
  await settle(page);
  assert.deepEqual(await rowIds(page), [...rows.map((row) => row.id), 'r12'], 'PageDown on the last row reads the older page');
  assert.equal(await selectedId(page), 'r12');
  assert.equal(await focusedId(page), 'item-r12');

  // In the search box Home and End move the caret, and the page keys move only the selection.
  await search.focus();
  for (const [key, caret, selected] of [
    ['Home', [0, 0], 'r12'],
    ['End', [3, 3], 'r12'],
    ['PageUp', [3, 3], `r${12 - step}`],
  ]) {
    await search.press(key);
    assert.equal(await selectedId(page), selected, key);
    assert.deepEqual(await searchSelection(), caret, key);
    assert.equal(await focusedId(page), 'search-input', key);
  }
  await context.close();
});

test('加载更早记录 reads the next page with the same text, filter and device; a failure goes to the toast and keeps the rows', async () => {
  const answers = healthyAnswers();
  answers.list_devices = { value: [{ name: 'ThinkPad X1', count: 4, isLocal: false }] };
  answers.query_history = {
    ...pageOf([item('a', 'one'), item('b', 'two')], [1_700_000_000_200, 'b'], 4),
    cases: [
      { match: { query: { before: [1_700_000_000_200, 'b'] } }, ...pageOf([item('b', 'two'), item('c', 'three')], [1_700_000_000_100, 'c'], 4), delayMs: 200 },
      { match: { query: { before: [1_700_000_000_100, 'c'] } }, error: '读取更早记录失败' },
    ],
  };
  const { context, page, calls } = await showPanel(answers);
  const sentSince = async (count) => (await calls('query_history')).slice(count).map((call) => call.text);
  await page.getByRole('navigation', { name: '历史筛选' }).getByRole('button', { name: '链接' }).click();
  await page.getByRole('button', { name: '来源设备筛选' }).click();
  let seen = (await calls('query_history')).length;
  await page.getByRole('menuitemradio', { name: /ThinkPad X1/ }).click();
  await settle(page);
  assert.deepEqual(await sentSince(seen), ['{"query":{"text":"","filter":"link","device":"ThinkPad X1","limit":60}}']);

  const more = page.locator('.load-older');
  const state = async () => ({ text: await more.textContent(), disabled: await more.isDisabled() });
  seen = (await calls('query_history')).length;
  await more.click();
  await settle(page, 40);
  assert.deepEqual(await state(), { text: '正在读取…', disabled: true });
  await settle(page, 400);
  assert.deepEqual(await sentSince(seen), [
    '{"query":{"text":"","filter":"link","device":"ThinkPad X1","before":[1700000000200,"b"],"limit":60}}',
  ]);
  assert.deepEqual(await rowIds(page), ['a', 'b', 'c']);
  assert.deepEqual(await state(), { text: '加载更早记录', disabled: false });

  await more.click();
  await settle(page);
  assert.equal(await page.locator('.toast-text').textContent(), '读取更早记录失败');
  assert.deepEqual(await rowIds(page), ['a', 'b', 'c']);
  assert.deepEqual(await state(), { text: '加载更早记录', disabled: false });
  await context.close();
});

test('Escape closes the innermost open thing first and then hides the panel', async () => {
  const answers = healthyAnswers();
  answers.query_history = pageOf([item('a', 'one'), item('b', 'two')]);
  answers.list_devices = { value: [{ name: '这台电脑', count: 2, isLocal: true }] };
  answers.hide_panel = { value: null };
  const { context, page, calls } = await showPanel(answers);
  const hides = async () => (await calls('hide_panel')).length;

  await page.getByRole('button', { name: '来源设备筛选' }).click();
  assert.equal(await page.getByRole('menu', { name: '来源设备' }).isVisible(), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.getByRole('menu', { name: '来源设备' }).count(), 0);
  assert.equal(await focusedId(page), 'deviceFilter');

  await page.getByRole('button', { name: '设置', exact: true }).click();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '查看已连接设备', 'the menu focuses its first item');
  await page.keyboard.press('Escape');
  assert.equal(await page.getByRole('menu', { name: '设置菜单' }).count(), 0);
  assert.equal(await focusedId(page), 'settings');

  await page.locator('#item-b').focus();
  await page.keyboard.press('Delete');
  await settle(page, 40);
  assert.equal(await focusedId(page), 'delete-b');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.swipe-wrap.revealed').count(), 0);
  assert.equal(await focusedId(page), 'item-b');
  assert.equal(await hides(), 0);

  await page.keyboard.press('Escape');
  await settle(page);
  assert.equal(await hides(), 1);
  await context.close();
});

test('a groups_changed that removes the active group falls back to 全部 and queries again', async () => {
  const answers = healthyAnswers();
  answers.list_groups = { value: [{ id: GROUP, name: '工作', createdAt: 1 }] };
  const { context, page, calls, answer, emit } = await showPanel(answers);
  const filters = page.getByRole('navigation', { name: '历史筛选' });
  await filters.getByRole('button', { name: '工作' }).click();
  await settle(page);
  assert.equal((await calls('query_history')).at(-1).args.query.filter, GROUP);

  await answer('list_groups', { value: [] });
  await emit('groups_changed');
  await settle(page);
  assert.equal(await filters.getByRole('button', { name: '工作' }).count(), 0);
  assert.equal(await filters.getByRole('button', { name: '全部' }).getAttribute('aria-pressed'), 'true');
  assert.equal((await calls('query_history')).at(-1).args.query.filter, 'all');
  await context.close();
});

test('groups_changed reads the groups before the list, so a removed group is never queried and the list never fails', async () => {
  const OTHER = 'group-7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f';
  const work = { id: GROUP, name: '工作', createdAt: 1 };
  const answers = healthyAnswers();
  answers.query_history = pageOf([item('a', 'one')]);
  answers.list_groups = { value: [work, { id: OTHER, name: '生活', createdAt: 2 }] };
  const { context, page, calls, answer, emit } = await showPanel(answers);
  const filters = page.getByRole('navigation', { name: '历史筛选' });
  await filters.getByRole('button', { name: '工作' }).click();
  await settle(page);
  await page.evaluate(() => {
    window.__listFailed = false;
    const watch = () => (window.__listFailed ||= document.querySelector('.list-error') !== null);
    new MutationObserver(watch).observe(document.body, { childList: true, subtree: true });
  });

  const cases = [
    // [what changed, the groups read afterwards, the filter the list is queried with]
    ['another group removed', [work], GROUP],
    ['the active group removed', [], 'all'],
  ];
  for (const [id, groups, filter] of cases) {
    await answer('list_groups', { value: groups, delayMs: 100 });
    const seen = (await calls('query_history')).length;
    await emit('groups_changed');
    await page.clock.runFor(80);
    assert.deepEqual((await calls('query_history')).slice(seen), [], `${id}: nothing is queried before the groups answer`);
    await settle(page);
    const sent = (await calls('query_history')).slice(seen).map((call) => call.args.query.filter);
    assert.deepEqual(sent, [filter], `${id}: one query, after the groups`);
  }
  assert.equal(await filters.getByRole('button', { name: '全部' }).getAttribute('aria-pressed'), 'true');
  assert.equal(await page.evaluate(() => window.__listFailed), false, 'the list never showed its error state');
  assert.deepEqual(await rowIds(page), ['a']);
  await context.close();
});

test('ocr_changed during a search queries the list again 200 ms after the last event; an empty title changes no text', async () => {
  const answers = healthyAnswers();
  answers.query_history = pageOf([item('a', 'first'), item('b', 'second')]);
  const { context, page, calls, emit } = await showPanel(answers);
  const search = page.getByRole('textbox', { name: '搜索剪贴板内容、应用或设备' });
  const queries = async () => (await calls('query_history')).map((call) => call.args.query.text);
  const title = (id) => page.locator(`#item-${id} .title`).textContent();

  await emit('ocr_changed', { id: 'b', title: '', recognizedAt: 1 });
  await settle(page, 40);
  assert.equal(await title('b'), 'second', 'an empty title changes nothing');

  await search.fill('截图');
  await settle(page, 400);
  let seen = (await queries()).length;
  await emit('ocr_changed', { id: 'a', title: '会议白板', recognizedAt: 1 });
  await page.clock.runFor(150);
  await emit('ocr_changed', { id: 'b', title: '发票', recognizedAt: 1 });
  await settle(page, 40);
  assert.equal(await title('a'), '会议白板');
  assert.equal(await title('b'), '发票');
  await page.clock.runFor(120);
  assert.deepEqual((await queries()).slice(seen), [], 'the first event\'s timer was replaced');
  await settle(page, 600);
  assert.deepEqual((await queries()).slice(seen), ['截图'], 'one query for the burst');

  await search.fill('');
  await settle(page, 400);
  seen = (await queries()).length;
  await emit('ocr_changed', { id: 'a', title: '会议白板', recognizedAt: 1 });
  await settle(page, 600);
  assert.deepEqual((await queries()).slice(seen), [], 'without a search nothing is queried');
  await context.close();
});

test('a repeated notice keeps the toast for 2,400 ms after its last showing', async () => {
  const { context, page, emit } = await showPanel(healthyAnswers());
  const NOTICE = '已跳过超过 5 MiB 自动接收上限的内容';
  const toast = async () => (await page.locator('.toast-text').allTextContents())[0] ?? null;
  await emit('cloud_content_skipped');
  await settle(page, 2000);
  assert.equal(await toast(), NOTICE);
  await emit('cloud_content_skipped');
  await settle(page, 2200);
  assert.equal(await toast(), NOTICE, 'still shown 4,200 ms after the first notice');
  await settle(page, 400);
  assert.equal(await toast(), null);
  await context.close();
});

test('showing the panel again gives the focus back to the row that had it, or to the search box', async () => {
  const answers = healthyAnswers();
  answers.query_history = pageOf([item('a', 'one'), item('b', 'two')]);
  const { context, page, answer, emit } = await showPanel(answers);
  const search = page.getByRole('textbox', { name: '搜索剪贴板内容、应用或设备' });
  await page.locator('#item-b').focus();
  await emit('panel_hidden');
  await search.focus();
  await emit('panel_shown');
  await settle(page);
  assert.equal(await focusedId(page), 'item-b');

  await emit('panel_hidden');
  await answer('query_history', pageOf([item('a', 'one')]));
  await emit('panel_shown');
  await settle(page);
  assert.equal(await page.locator('#item-b').count(), 0);
  assert.equal(await focusedId(page), 'search-input');
  await context.close();
});
