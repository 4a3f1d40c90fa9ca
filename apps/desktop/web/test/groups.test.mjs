// The group views in the built page, under the page's clock: the name checks of 创建分组 and what
// it sends, the picker fed page by page, the panel on the new group's tab, and the group manager's
// rename and delete through one guarded runner. Screenshots of each.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';
import { screenshotDir, settle, START_TIME } from './harness/browser.mjs';
import { item, pageOf, panelHarness } from './harness/panel-page.mjs';
import { healthyAnswers } from './harness/stand-in.mjs';

const showPanel = panelHarness();

const group = (id, name) => ({ id, name, createdAt: START_TIME.getTime() - 60_000 });
const PICKER = { query: { limit: 100 } };

async function openCreate(page) {
  await page.getByRole('button', { name: '创建分组' }).click();
  await settle(page, 700);
}

const nameState = (page) =>
  page.evaluate(() => {
    const input = document.getElementById('groupName');
    return {
      value: input.value,
      error: document.getElementById('groupError').textContent,
      invalid: input.getAttribute('aria-invalid'),
      focused: document.activeElement === input,
    };
  });

test('the name is normalised and checked before any call; what passes is sent as normalised, and a refusal shows in the name line', async () => {
  const answers = healthyAnswers();
  answers.list_groups = { value: [group('group-w', 'Work')] };
  answers.query_history = pageOf([
    item('a', '会议纪要：周三下午三点在 3 号会议室'),
    item('b', 'https://example.com/quorvel/releases', { kind: 'link', source: 'Firefox' }),
    item('c', '\n第二行才有字'),
  ]);
  // What the native side says of a name it will not take.
  answers.create_group = { error: '分组名称不能包含换行或控制字符' };
  const { context, page, calls } = await showPanel(answers, { scale: 2 });
  await openCreate(page);
  assert.equal((await nameState(page)).focused, true, 'the name input has the focus when the dialog opens');
  const input = page.locator('#groupName');
  assert.deepEqual(
    await input.evaluate((element) => [element.placeholder, element.autocomplete, element.getAttribute('aria-describedby')]),
    ['例如：工作、灵感、稍后阅读', 'off', 'groupError'],
  );

  const astral = (count) => Array.from({ length: count }, (_, at) => String.fromCodePoint(0x20000 + at)).join('');
  const taken = '这个名称已经存在，请换一个';
  const cases = [
    // [what, typed, the local refusal, or the name sent]
    ['two spaces', '  ', { error: '请输入分组名称' }],
    ['another letter case of a group', 'work', { error: taken }],
    ['full-width letters of a group, folded by NFKC first', 'ＷＯＲＫ', { error: taken }],
    ['a tab name', '图片', { error: taken }],
    ['13 characters', '一二三四五六七八九十壹贰叁', { error: '分组名称最多 12 个字' }],
    ['11 typed that NFKC makes 14', '㍿一二三四五六七八九十', { error: '分组名称最多 12 个字' }],
    ['full-width Latin letters with spaces around', ' Ｐｌａｎｓ ', { sent: 'Plans' }],
    ['12 characters outside the Basic Multilingual Plane', astral(12), { sent: astral(12) }],
  ];
  for (const [what, typed, outcome] of cases) {
    await input.fill('');
    await page.keyboard.insertText(typed);
    assert.equal((await nameState(page)).value, typed, `${what}: the input holds all of it`);
    const before = (await calls('create_group')).length;
    await page.keyboard.press('Enter');
    await settle(page);
    const sent = (await calls('create_group')).slice(before);
    if (outcome.error) {
      assert.deepEqual(sent, [], `${what}: nothing is sent`);
      assert.deepEqual(await nameState(page), { value: typed, error: outcome.error, invalid: 'true', focused: true }, what);
    } else {
      assert.deepEqual(sent.map((call) => call.args), [{ name: outcome.sent, itemIds: [] }], what);
      assert.equal((await nameState(page)).error, '分组名称不能包含换行或控制字符', `${what}: the native refusal is shown`);
    }
    await page.keyboard.press('Backspace');
    assert.deepEqual(
      [(await nameState(page)).error, (await nameState(page)).invalid],
      ['', 'false'],
      `${what}: typing clears the error`,
    );
  }

  // The input takes what 12 characters can take and no more: a 13th outside the plane is cut.
  await input.fill('');
  await page.keyboard.insertText(astral(13));
  assert.equal((await nameState(page)).value, astral(12));

  await input.fill('');
  await page.keyboard.insertText('work');
  await page.locator('.record-picker input').first().check();
  await page.getByRole('button', { name: '创建分组', exact: true }).last().click();
  await settle(page);
  assert.equal(await page.locator('.record-picker li').nth(2).locator('.picker-title').textContent(), '空行文本');
  await page.screenshot({ path: join(screenshotDir(), 'groups-create-name-error.png') });
  await context.close();
});

test('records ticked are sent in the order ticked; the panel then shows the new group alone on its tab', async () => {
  const answers = healthyAnswers();
  const records = ['a', 'b', 'c', 'd'].map((id) => item(id, `记录 ${id}\n第二行`));
  answers.query_history = pageOf(records);
  answers.list_devices = { value: [{ name: '这台电脑', count: 4, isLocal: true }] };
  const existing = ['稍后阅读的文章', '工作中的代码片段', '灵感与想法', '旅行计划清单'].map((name, at) => group(`group-${at}`, name));
  answers.list_groups = { value: existing };
  const { context, page, calls, answer } = await showPanel(answers, { scale: 2 });
  await page.locator('.search-input').fill('记录');
  await page.getByRole('button', { name: '来源设备筛选' }).click();
  await page.getByRole('menuitemradio', { name: /这台电脑/ }).click();
  await settle(page, 300);

  await openCreate(page);
  const box = (id) => page.locator('.record-picker li').filter({ hasText: `记录 ${id}` }).getByRole('checkbox');
  assert.deepEqual(
    await page.locator('.record-picker li').allInnerTexts(),
    records.map((record) => `记录 ${record.id}\nCode · 这台电脑`),
    'each line: the first line of the text, then source · device',
  );
  for (const [id, checked] of [['b', true], ['d', true], ['a', true], ['b', false], ['c', true]]) {
    await box(id).setChecked(checked);
  }
  await page.locator('#groupName').fill('读书');

  // As the native side would: the new group is listed, and its items are found under it.
  const made = group('group-new', '读书');
  await answer('list_groups', { value: [...existing, made] });
  await answer('query_history', {
    ...pageOf(records),
    cases: [{ match: { query: { filter: 'group-new' } }, ...pageOf([records[3], records[0], records[2]]) }],
  });
  await answer('create_group', { value: made, delayMs: 200 });
  await page.keyboard.press('Enter');
  await settle(page, 80);
  assert.equal(await page.locator('dialog .action-button.primary').textContent(), '正在创建…');
  assert.equal(await page.locator('#groupName').isDisabled(), true);
  assert.equal(await box('a').isDisabled(), true);
  await settle(page, 600);

  assert.deepEqual((await calls('create_group')).map((call) => call.args), [{ name: '读书', itemIds: ['d', 'a', 'c'] }]);
  assert.equal(await page.getByRole('dialog').count(), 0, 'the dialog closed');
  const tab = page.getByRole('button', { name: '读书', exact: true });
  assert.equal(await tab.getAttribute('aria-pressed'), 'true');
  const query = (await calls('query_history')).at(-1).args.query;
  assert.deepEqual([query.text, query.filter, query.device], ['', 'group-new', null], 'no search text, every device');
  assert.equal(await page.locator('.search-input').inputValue(), '');
  assert.equal(await page.getByRole('button', { name: '来源设备筛选' }).textContent(), '全部设备⌄');
  assert.deepEqual(await page.locator('.list .row .title').allTextContents(), ['记录 d', '记录 a', '记录 c']);
  assert.equal(await page.locator('.toast-text').textContent(), '已创建「读书」分组');
  const shown = await tab.evaluate((element) => {
    const bar = element.parentElement.getBoundingClientRect();
    const own = element.getBoundingClientRect();
    return own.left >= bar.left - 1 && own.right <= bar.right + 1;
  });
  assert.equal(shown, true, 'the new tab is scrolled into view');
  await page.screenshot({ path: join(screenshotDir(), 'groups-new-tab.png') });
  await context.close();
});

test('the picker reads the history 100 at a time, adds only unseen records, and a failed read still lets an empty group be made', async () => {
  const answers = healthyAnswers();
  const cursor = [START_TIME.getTime() - 60_000, 'r2'];
  answers.query_history = {
    ...pageOf([item('p', '面板里的记录')]),
    cases: [
      { match: { query: { limit: 100, before: cursor } }, ...pageOf([item('r2', '第二条'), item('r3', '第三条')]) },
      { match: PICKER, ...pageOf([item('r1', '第一条'), item('r2', '第二条')], cursor), delayMs: 200 },
    ],
  };
  answers.create_group = { value: group('group-e', '空的') };
  const { context, page, calls, answer } = await showPanel(answers);
  const lines = () => page.locator('.record-picker .picker-title').allTextContents();
  const pickerCalls = async () =>
    (await calls('query_history')).filter((call) => call.args.query.limit === 100).map((call) => call.text);

  await page.getByRole('button', { name: '创建分组' }).click();
  await settle(page, 80);
  assert.equal(await page.getByRole('dialog').locator('.picker-note').textContent(), '正在读取记录…');
  await settle(page, 400);
  assert.deepEqual(await lines(), ['第一条', '第二条']);
  await page.getByRole('button', { name: '加载更早记录' }).click();
  await settle(page);
  assert.deepEqual(await lines(), ['第一条', '第二条', '第三条'], 'the record shown already is not added again');
  assert.equal(await page.getByRole('button', { name: '加载更早记录' }).count(), 0, 'no cursor, no button');
  assert.deepEqual(await pickerCalls(), [
    '{"query":{"text":"","filter":"all","limit":100}}',
    `{"query":{"text":"","filter":"all","before":${JSON.stringify(cursor)},"limit":100}}`,
  ]);
  await page.keyboard.press('Escape');
  await settle(page, 500);

  // A failed first read: its text and 重试, and the group can still be made, empty.
  await answer('query_history', { ...pageOf([]), cases: [{ match: PICKER, error: '查询失败，请重试' }] });
  await openCreate(page);
  const failure = page.locator('.picker-error');
  assert.equal(await failure.locator('span').textContent(), '暂时无法读取记录，可以重试或先创建空分组。');
  assert.equal(await page.getByRole('button', { name: '加载更早记录' }).count(), 0);
  await answer('query_history', { ...pageOf([]), cases: [{ match: PICKER, ...pageOf([]) }] });
  await failure.getByRole('button', { name: '重试' }).click();
  await settle(page);
  assert.equal((await pickerCalls()).at(-1), '{"query":{"text":"","filter":"all","limit":100}}', 'the first page again');
  assert.equal(await page.locator('.picker-note').textContent(), '还没有记录，可以先创建空分组。');
  await page.locator('#groupName').fill('空的');
  await page.keyboard.press('Enter');
  await settle(page);
  assert.deepEqual((await calls('create_group')).map((call) => call.args), [{ name: '空的', itemIds: [] }]);
  await context.close();
});

test('a later page that fails is the one 重试 reads again', async () => {
  const answers = healthyAnswers();
  const cursor = [START_TIME.getTime() - 60_000, 'r1'];
  answers.query_history = {
    ...pageOf([]),
    cases: [
      { match: { query: { limit: 100, before: cursor } }, error: '查询失败，请重试' },
      { match: PICKER, ...pageOf([item('r1', '第一条')], cursor) },
    ],
  };
  const { context, page, calls } = await showPanel(answers);
  await openCreate(page);
  await page.getByRole('button', { name: '加载更早记录' }).click();
  await settle(page);
  await page.locator('.picker-error').getByRole('button', { name: '重试' }).click();
  await settle(page);
  const sent = (await calls('query_history')).filter((call) => call.args.query.limit === 100);
  assert.deepEqual(
    sent.map((call) => call.args.query.before ?? null),
    [null, cursor, cursor],
  );
  assert.deepEqual(await page.locator('.record-picker .picker-title').allTextContents(), ['第一条'], 'what was read stays');
  await context.close();
});

test('the group manager renames as typed and deletes after a confirmation, one change at a time; a refusal keeps the form open', async () => {
  const answers = healthyAnswers();
  answers.list_groups = { value: [group('group-a', 'Work'), group('group-b', '读书')] };
  answers.rename_group = { error: '这个名称已经存在，请换一个' };
  answers.delete_group = { value: null, delayMs: 150 };
  const { context, page, calls, answer } = await showPanel(answers, { scale: 2 });
  await page.getByRole('button', { name: '设置', exact: true }).click();
  await settle(page, 200);
  await page.getByRole('menuitem', { name: '设置' }).click();
  await settle(page, 800);
  // An unsaved edit of the settings, which the visit to the manager must not lose.
  await page.locator('#retention').selectOption('90');
  await page.getByRole('button', { name: '管理分组' }).click();
  await settle(page, 300);

  const dialog = page.getByRole('dialog', { name: '管理分组' });
  assert.equal(await dialog.count(), 1);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '返回设置');
  assert.equal(
    await dialog.locator('.page-note').first().textContent(),
    '分组用于整理记录。删除分组会移除分类关系，记录仍保留在「全部」中。',
  );
  const entry = (at) => dialog.locator('.group-entry').nth(at);
  const rename = page.locator('#renameGroup');

  await entry(0).getByRole('button', { name: '重命名' }).click();
  await settle(page);
  assert.deepEqual(
    await rename.evaluate((input) => [input.value, document.activeElement === input]),
    ['Work', true],
    'the form holds the current name, focused',
  );
  await entry(1).getByRole('button', { name: '删除', exact: true }).click();
  await settle(page);
  assert.equal(await dialog.locator('.group-confirm p').textContent(), '删除「读书」分组？其中的记录不会被删除。');
  assert.equal(await rename.count(), 1, '删除 leaves an open rename form open');
  await entry(1).getByRole('button', { name: '重命名' }).click();
  await settle(page);
  assert.deepEqual(
    [await rename.inputValue(), await dialog.locator('.group-confirm').count(), await dialog.locator('.group-line').count()],
    ['读书', 0, 1],
    'one form at a time, and 重命名 closes the confirmation',
  );

  // Sent as typed; the native side normalises. Its refusal stays with the form open.
  await rename.fill(' Ｗork ');
  await page.keyboard.press('Enter');
  await settle(page);
  assert.deepEqual((await calls('rename_group')).map((call) => call.args), [{ id: 'group-b', name: ' Ｗork ' }]);
  const error = dialog.locator('.group-manager > [role="alert"]');
  assert.equal(await error.textContent(), '这个名称已经存在，请换一个');
  assert.equal(await rename.inputValue(), ' Ｗork ');
  assert.equal(await rename.evaluate((input) => document.activeElement === input), true, 'the focus is back in the form');
  await page.screenshot({ path: join(screenshotDir(), 'groups-manager-refused.png') });

  await answer('rename_group', { value: null, delayMs: 150 });
  const groupReads = (await calls('list_groups')).length;
  await rename.fill('书单');
  await dialog.getByRole('button', { name: '保存' }).click();
  await settle(page, 80);
  assert.deepEqual(
    await dialog.evaluate((element) =>
      [...element.querySelectorAll('.group-manager button, .group-manager input')].map((control) => control.disabled),
    ),
    [true, true, true, true, true],
    'every button and input waits while the change runs',
  );
  await settle(page, 400);
  assert.equal(await rename.count(), 0, 'the form closed');
  assert.equal(await error.textContent(), '');
  const afterRename = (await calls()).map((call) => call.command);
  const read = afterRename.indexOf('list_groups', afterRename.lastIndexOf('rename_group'));
  assert.ok(read > 0 && (await calls('list_groups')).length > groupReads, 'the groups are read again');
  assert.ok(afterRename.indexOf('query_history', read) > read, 'then the list');

  await entry(0).getByRole('button', { name: '删除', exact: true }).click();
  await settle(page);
  await dialog.getByRole('button', { name: '确认删除分组' }).click();
  await settle(page, 400);
  assert.deepEqual((await calls('delete_group')).map((call) => call.args), [{ id: 'group-a' }]);
  assert.equal(await dialog.locator('.group-confirm').count(), 0);

  await answer('list_groups', { value: [] });
  await page.getByRole('button', { name: '返回设置' }).click();
  await settle(page, 300);
  assert.equal(await page.getByRole('dialog', { name: '设置' }).count(), 1);
  assert.equal(await page.locator('#retention').inputValue(), '90', 'the unsaved edit survived');
  await context.close();
});

test('the manager without groups says how to make one; its screenshot with a rename and a confirmation open', async () => {
  const answers = healthyAnswers();
  const { context, page, answer, emit } = await showPanel(answers, { scale: 2 });
  await page.getByRole('button', { name: '设置', exact: true }).click();
  await settle(page, 200);
  await page.getByRole('menuitem', { name: '设置' }).click();
  await settle(page, 800);
  await page.getByRole('button', { name: '管理分组' }).click();
  await settle(page, 300);
  const notes = page.getByRole('dialog').locator('.page-note');
  assert.equal(await notes.nth(1).textContent(), '还没有分组，关闭后点击筛选栏「＋」创建。');

  await answer('list_groups', {
    value: [group('group-a', '工作'), group('group-b', '一个很长很长的分组名称啊'), group('group-c', '灵感')],
  });
  await emit('groups_changed');
  await settle(page);
  assert.equal(await notes.count(), 1);
  const dialog = page.getByRole('dialog');
  await dialog.locator('.group-entry').nth(2).getByRole('button', { name: '重命名' }).click();
  await settle(page);
  await dialog.locator('.group-entry').nth(0).getByRole('button', { name: '删除', exact: true }).click();
  await settle(page);
  await page.screenshot({ path: join(screenshotDir(), 'groups-manager.png') });
  await context.close();
});
