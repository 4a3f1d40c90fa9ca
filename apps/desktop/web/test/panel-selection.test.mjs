// The panel's selection and focus in the built page, under the page's clock: which row Enter
// pastes, Space in the search box, and where the focus goes when the element holding it is removed
// or disabled, so that the panel's keys keep working.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { settle } from './harness/browser.mjs';
import { item, pageOf, panelHarness } from './harness/panel-page.mjs';
import { healthyAnswers } from './harness/stand-in.mjs';

const showPanel = panelHarness();
const searchBox = (page) => page.getByRole('textbox', { name: '搜索剪贴板内容、应用或设备' });
const focusedId = (page) =>
  page.evaluate(() => {
    const focused = document.activeElement;
    return focused === null || focused === document.body ? 'body' : focused.id || focused.className;
  });

/** The selected row as the eye and a screen reader see it: marked, the search box's active descendant, its role kept. */
const selection = (page) =>
  page.evaluate(() => ({
    row: document.querySelector('.list .row.selected')?.id ?? null,
    marked: [...document.querySelectorAll('.list .row[aria-selected="true"]')].map((row) => row.id),
    activeDescendant: document.querySelector('.search-input').getAttribute('aria-activedescendant'),
    roles: [...new Set([...document.querySelectorAll('.list .row')].map((row) => row.getAttribute('role')))],
  }));
const selectedAs = (id) => ({ row: `item-${id}`, marked: [`item-${id}`], activeDescendant: `item-${id}`, roles: ['group'] });

const one = item('a', 'one');
const two = item('b', 'two');
const three = item('c', 'three');
const four = item('d', 'four');
const five = item('e', 'five');

test('Enter pastes the first item until the user moves the selection: it follows new copies, searches and openings', async () => {
  const answers = healthyAnswers();
  answers.query_history = pageOf([two, one]);
  answers.activate_item = { value: '已发送粘贴请求' };
  answers.hide_panel = { value: null };
  const { context, page, calls, answer, emit } = await showPanel(answers);
  const search = searchBox(page);
  const pasted = async () => (await calls('activate_item')).map((call) => call.args.id);
  const history = async (items, event = 'history_changed') => {
    await answer('query_history', pageOf(items));
    await emit(event);
    await settle(page);
  };
  assert.deepEqual(await selection(page), selectedAs('b'));

  await history([three, two, one]);
  assert.deepEqual(await selection(page), selectedAs('c'), 'a copy while the panel is open');
  await search.press('Enter');
  await settle(page);
  assert.deepEqual(await pasted(), ['c']);

  await emit('panel_hidden');
  await history([four, three, two, one], 'panel_shown');
  assert.deepEqual(await selection(page), selectedAs('d'), 'a copy while the panel was hidden');

  await search.press('ArrowDown');
  assert.deepEqual(await selection(page), selectedAs('c'), 'an arrow key chooses');
  await history([five, four, three, two, one]);
  assert.deepEqual(await selection(page), selectedAs('c'), 'a chosen row stays chosen while it is loaded');
  await page.locator('#item-c').focus();
  await page.keyboard.press('Enter');
  await settle(page);
  assert.deepEqual(await pasted(), ['c', 'c']);

  await emit('panel_hidden');
  await emit('panel_shown');
  await settle(page);
  assert.deepEqual(await selection(page), selectedAs('e'), 'after a paste the next opening starts at the first item');
  assert.equal(await focusedId(page), 'search-input');

  await search.press('ArrowDown');
  await history([five, three, two, one]);
  assert.deepEqual(await selection(page), selectedAs('e'), 'a chosen row that left the list hands over to the first');

  await answer('query_history', pageOf([three, one]));
  await search.fill('e');
  await settle(page, 400);
  assert.deepEqual(await selection(page), selectedAs('c'), 'a search selects its first result');
  await search.press('Enter');
  await settle(page);
  assert.deepEqual(await pasted(), ['c', 'c', 'c']);

  // Escape keeps the place: the row that had the focus has it, and the selection, again.
  await history([three, one], 'panel_shown');
  await page.locator('#item-c').focus();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Escape');
  await settle(page);
  assert.equal((await calls('hide_panel')).length, 1);
  await emit('panel_hidden');
  await search.focus();
  await emit('panel_shown');
  await settle(page);
  assert.equal(await focusedId(page), 'item-a');
  assert.deepEqual(await selection(page), selectedAs('a'));
  await context.close();
});

test('Space in a search box with text types a space; in an empty one it opens the detail of the selected item', async () => {
  const answers = healthyAnswers();
  answers.query_history = pageOf([item('a', 'two words')]);
  answers.get_item = { value: item('a', 'two words') };
  const { context, page, calls } = await showPanel(answers);
  const search = searchBox(page);
  const detail = page.getByRole('dialog', { name: '内容详情' });

  await search.pressSequentially('two');
  await search.press('Space');
  await search.pressSequentially('words');
  await settle(page, 400);
  assert.equal(await search.inputValue(), 'two words');
  assert.equal((await calls('query_history')).at(-1).args.query.text, 'two words');
  assert.equal((await calls('get_item')).length, 0);
  assert.equal(await detail.count(), 0);

  await search.fill('');
  await settle(page);
  await search.press('Space');
  await settle(page);
  assert.equal(await search.inputValue(), '');
  assert.deepEqual((await calls('get_item')).map((call) => call.text), ['{"id":"a"}']);
  assert.equal(await detail.isVisible(), true);
  await context.close();
});

test('after Delete and Enter on a row the focus and selection go to the row in its place, else the one above, else the search box', async () => {
  const cases = [
    // [id, loaded items, the row deleted, where the focus goes]
    ['middle', [one, two, three], 'b', 'item-c'],
    ['last', [one, two, three], 'c', 'item-b'],
    ['only', [one], 'a', 'search-input'],
  ];
  for (const [id, items, deleted, focus] of cases) {
    const answers = healthyAnswers();
    answers.query_history = pageOf(items);
    answers.delete_item = { value: null };
    answers.hide_panel = { value: null };
    const { context, page, calls, answer } = await showPanel(answers);
    await page.locator(`#item-${deleted}`).focus();
    await page.keyboard.press('Delete');
    await settle(page, 40);
    await answer('query_history', pageOf(items.filter((entry) => entry.id !== deleted)));
    await page.keyboard.press('Enter');
    await settle(page);
    assert.equal((await calls('delete_item')).length, 1, id);
    assert.equal(await focusedId(page), focus, id);
    if (focus.startsWith('item-')) assert.deepEqual(await selection(page), selectedAs(focus.slice(5)), id);
    else assert.equal((await selection(page)).row, null, id);

    await page.keyboard.press('Escape');
    await settle(page);
    assert.equal((await calls('hide_panel')).length, 1, `${id}: Escape still hides the panel`);
    await context.close();
  }
});

test('撤销 gives the focus and the selection to the restored row; 重试 gives the focus to the search box', async () => {
  for (const [id, undo] of [
    ['toast', (page) => page.getByRole('status').getByRole('button', { name: '撤销' })],
    ['footer', (page) => page.locator('.footer').getByRole('button', { name: '撤销上次删除' })],
  ]) {
    const answers = healthyAnswers();
    answers.query_history = pageOf([one, two, three]);
    answers.delete_item = { value: null };
    answers.undo_delete = { value: null, delayMs: 100 };
    answers.hide_panel = { value: null };
    const { context, page, calls, answer } = await showPanel(answers);
    await page.locator('#item-b').focus();
    await page.keyboard.press('Delete');
    await settle(page, 40);
    await answer('query_history', pageOf([one, three]));
    await page.keyboard.press('Enter');
    await settle(page);
    await page.locator('#item-a').focus();

    await answer('query_history', pageOf([one, two, three]));
    await undo(page).click();
    await settle(page, 400);
    assert.deepEqual((await calls('undo_delete')).map((call) => call.text), ['{"id":"b"}'], id);
    assert.equal(await focusedId(page), 'item-b', id);
    assert.deepEqual(await selection(page), selectedAs('b'), id);
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await selection(page), selectedAs('c'), `${id}: the arrows move on from the restored row`);
    assert.equal(await focusedId(page), 'item-c', id);
    await context.close();
  }

  const answers = healthyAnswers();
  answers.query_history = { error: '查询失败，请重试' };
  answers.hide_panel = { value: null };
  const { context, page, calls, answer } = await showPanel(answers);
  const retry = page.getByRole('alert').getByRole('button', { name: '重试' });
  await answer('query_history', pageOf([one, two]));
  await retry.focus();
  await page.keyboard.press('Enter');
  await settle(page);
  assert.equal(await page.getByRole('alert').count(), 0);
  assert.equal(await focusedId(page), 'search-input');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await selection(page), selectedAs('b'), 'the arrows work again');
  await page.keyboard.press('Escape');
  await settle(page);
  assert.equal((await calls('hide_panel')).length, 1, 'Escape hides the panel again');
  await context.close();
});

test('the focus never stays on the body: a button disabled by its action gets it back afterwards, a button removed hands it on', async () => {
  const answers = healthyAnswers();
  answers.query_history = {
    ...pageOf([one, two], [1_700_000_000_000, 'b'], 3),
    cases: [{ match: { query: { before: [1_700_000_000_000, 'b'] } }, ...pageOf([three], null, 3) }],
  };
  answers.update_settings = { value: null, delayMs: 400 };
  const { context, page } = await showPanel(answers);
  const status = page.locator('.footer .capture-status');

  await status.focus();
  await page.keyboard.press('Enter');
  await settle(page, 80);
  assert.equal(await status.isDisabled(), true);
  // The browser takes the focus from a disabled element when it next renders, which runs on its
  // real time and not on the page clock: wait for that (the action's answer waits on the clock).
  let focused = await focusedId(page);
  for (const until = Date.now() + 30000; focused !== 'search-input' && Date.now() < until; focused = await focusedId(page)) {
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  assert.equal(focused, 'search-input', 'held by the search box while the action runs');
  await settle(page, 600);
  assert.equal(await status.isDisabled(), false);
  assert.equal(await focusedId(page), 'capture-status', 'and given back once the button is enabled');

  await page.locator('.load-older').focus();
  await page.keyboard.press('Enter');
  await settle(page);
  assert.equal(await page.locator('.load-older').count(), 0, 'the last page is read');
  assert.equal(await focusedId(page), 'search-input');
  await context.close();
});
