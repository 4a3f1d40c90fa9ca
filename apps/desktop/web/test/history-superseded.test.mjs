// The panel's list and the group picker of 创建分组 share the native side's numbering of
// first-page "query_history" calls, so either can supersede the other's read. In the built page,
// under the page's clock: a read superseded that way is asked again and shows the next answer; one
// superseded on every ask ends in its error; any other failure shows at once.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { settle, settleUntil } from './harness/browser.mjs';
import { item, pageOf, panelHarness } from './harness/panel-page.mjs';
import { healthyAnswers } from './harness/stand-in.mjs';

const SUPERSEDED = '查询已被更新的搜索取代';
const LOAD_FAILED = '暂时无法读取记录，可以重试或先创建空分组。';

const showPanel = panelHarness();

/**
 * "query_history" answered in Node as the native side orders it: a first-page query that is
 * still running when a newer first-page query comes answers the superseded text. Those `hold`
 * picks run until a newer first-page query comes; with `runMs` set the others run that long (in
 * real time) before they answer `pages(query)`, else they answer at once. Later pages are never
 * superseded.
 */
function numberedQueries(pages) {
  let running = [];
  const fake = {
    hold: () => false,
    runMs: 0,
    holding: () => running.some((query) => query.held),
    bound: async (command, { query }) => {
      if (query.before !== undefined) return pages(query);
      for (const other of running) other.supersede();
      running = [];
      const held = fake.hold(query);
      if (!held && fake.runMs === 0) return pages(query);
      return new Promise((resolve) => {
        const run = { held, supersede: () => resolve({ error: SUPERSEDED }) };
        running.push(run);
        if (!held) {
          setTimeout(() => {
            if (!running.includes(run)) return;
            running = running.filter((other) => other !== run);
            resolve(pages(query));
          }, fake.runMs);
        }
      });
    },
  };
  return fake;
}

/** Counts, from now on, every time the list or the picker shows its error state. */
const watchErrors = (page) =>
  page.evaluate(() => {
    window.__errorsShown = { list: 0, picker: 0 };
    let shown = { list: false, picker: false };
    const watch = () => {
      const now = { list: !!document.querySelector('.list-error'), picker: !!document.querySelector('.picker-error') };
      for (const reader of ['list', 'picker']) if (now[reader] && !shown[reader]) window.__errorsShown[reader]++;
      shown = now;
    };
    new MutationObserver(watch).observe(document.body, { childList: true, subtree: true });
  });
const errorsShown = (page) => page.evaluate(() => window.__errorsShown);

/** The panel on `numberedQueries`, its first list shown, counting its error states from then. */
async function numberedPanel() {
  const listed = { items: [item('a', '旧的记录')] };
  const fake = numberedQueries((query) => {
    if (query.limit === 100) return pageOf([item('r1', '第一条'), item('r2', '第二条')]);
    return pageOf(query.text === '' ? listed.items : [item('found', `找到 ${query.text}`)]);
  });
  const answers = healthyAnswers();
  answers.query_history = { bound: true };
  const shown = await showPanel(answers, { bound: fake.bound });
  const { page, calls } = shown;
  const rows = () => page.locator('.list .row .title').allTextContents();
  const pickerLines = () => page.locator('.record-picker .picker-title').allTextContents();
  const asked = async (limit) =>
    (await calls('query_history')).filter((call) => call.args.query.limit === limit).map((call) => call.text);
  await settleUntil(page, async () => (await rows()).length === 1, 'the first list');
  await watchErrors(page);
  return { ...shown, fake, listed, rows, pickerLines, asked };
}

test('the list asks again when opening 创建分组 superseded its read, but not when its own next search did', async () => {
  const { context, page, calls, emit, fake, listed, rows, pickerLines, asked } = await numberedPanel();

  // The list's read of a new capture is on its way when the dialog opens.
  listed.items = [item('b', '新的记录'), ...listed.items];
  fake.hold = (query) => query.limit === 60;
  let from = (await asked(60)).length;
  await emit('history_changed');
  await settleUntil(page, () => fake.holding(), 'the list\'s read held');
  fake.hold = () => false;
  await page.getByRole('button', { name: '创建分组' }).click();
  await settleUntil(page, async () => (await rows()).length === 2, 'the list shows the new capture');
  assert.deepEqual(await rows(), ['新的记录', '旧的记录']);
  const sent = (await asked(60)).slice(from);
  assert.equal(sent.length, 2, 'the superseded read, then one more');
  assert.equal(sent[1], sent[0], 'asked again with the same query');
  await settleUntil(page, async () => (await pickerLines()).length === 2, 'the picker\'s records');
  await page.keyboard.press('Escape');
  await settle(page, 500);

  // The search for "x" is on its way when the next key makes it "xy": the list drops "x" for good.
  fake.hold = (query) => query.text === 'x';
  from = (await calls('query_history')).length;
  const search = page.getByRole('textbox', { name: '搜索剪贴板内容、应用或设备' });
  await search.press('x');
  await settleUntil(page, () => fake.holding(), 'the search for "x" held');
  await search.press('y');
  await settleUntil(page, async () => (await rows())[0] === '找到 xy', 'the list shows the search for "xy"');
  await settle(page, 1000);
  const texts = (await calls('query_history')).slice(from).map((call) => call.args.query.text);
  assert.deepEqual(texts, ['x', 'xy'], 'the superseded search is not asked again');
  assert.deepEqual(await errorsShown(page), { list: 0, picker: 0 }, 'no error state ever showed');
  await context.close();
});

test('the picker asks again when a list refresh superseded its first read, but not once the dialog closed', async () => {
  const { context, page, emit, fake, listed, rows, pickerLines, asked } = await numberedPanel();
  const openHeld = async () => {
    fake.hold = (query) => query.limit === 100;
    await page.getByRole('button', { name: '创建分组' }).click();
    await settleUntil(page, () => fake.holding(), 'the picker\'s read held');
    fake.hold = () => false;
  };

  // The picker's first read is on its way when a capture makes the list read again.
  listed.items = [item('b', '新的记录'), ...listed.items];
  await openHeld();
  assert.equal(await page.getByRole('dialog').locator('.picker-note').textContent(), '正在读取记录…');
  await emit('history_changed');
  await settleUntil(page, async () => (await pickerLines()).length === 2, 'the picker shows its records');
  assert.deepEqual(await pickerLines(), ['第一条', '第二条']);
  assert.deepEqual(
    await asked(100),
    Array(2).fill('{"query":{"text":"","filter":"all","limit":100}}'),
    'the superseded first page, then the same again',
  );
  await settleUntil(page, async () => (await rows()).length === 2, 'the list\'s read of the capture');
  await page.keyboard.press('Escape');
  await settle(page, 500);

  // Closed with its read on its way: the list's next read supersedes it, and nothing asks again.
  listed.items = [item('c', '又一条'), ...listed.items];
  await openHeld();
  await page.keyboard.press('Escape');
  await settle(page, 500);
  await emit('history_changed');
  await settleUntil(page, async () => (await rows()).length === 3, 'the list\'s read of the next capture');
  await settle(page, 1000);
  assert.equal((await asked(100)).length, 3, 'the closed picker\'s read is not asked again');

  // Both readers' reads take a while and start together: each superseded one waits for the other
  // to answer before it asks again, instead of superseding it in turn until both give up.
  fake.runMs = 150;
  listed.items = [item('d', '第四条'), ...listed.items];
  await Promise.all([emit('history_changed'), page.getByRole('button', { name: '创建分组' }).click()]);
  await settleUntil(page, async () => (await rows()).length === 4, 'the list shows the fourth capture');
  await settleUntil(page, async () => (await pickerLines()).length === 2, 'the picker shows its records');
  assert.deepEqual(await errorsShown(page), { list: 0, picker: 0 }, 'no error state ever showed');
  await context.close();
});

test('a read superseded on every ask ends in its error after a few asks; any other failure shows at once', async () => {
  const { context, page, calls, answer, emit } = await showPanel(healthyAnswers());
  const asked = async (limit) =>
    (await calls('query_history')).filter((call) => call.args.query.limit === limit).map((call) => call.text);
  /** Waits for the error's text, lets the clock run on, and gives the asks of `limit` since `from`. */
  const asksUntilShown = async (error, text, limit, from, what) => {
    await settleUntil(page, async () => (await error.count()) === 1 && (await error.textContent()) === text, what);
    const sent = (await asked(limit)).slice(from);
    await settle(page, 2000);
    assert.deepEqual((await asked(limit)).slice(from), sent, `${what}: no asks after the error`);
    return sent;
  };

  const readers = [
    // [reader, the page size it asks, its error, the text it shows for a superseded read, how it reads]
    ['list', 60, page.locator('.list-error p'), SUPERSEDED, () => emit('history_changed')],
    ['picker', 100, page.locator('.picker-error span'), LOAD_FAILED, () => page.getByRole('button', { name: '创建分组' }).click()],
  ];
  for (const [reader, limit, error, text, read] of readers) {
    // On the page's clock, so that asking without end could not hold the page up.
    await answer('query_history', { error: SUPERSEDED, delayMs: 40 });
    let from = (await asked(limit)).length;
    await read();
    const always = await asksUntilShown(error, text, limit, from, `${reader}: superseded on every ask`);
    assert.equal(always.length, 4, `${reader}: the read, then three more`);
    assert.equal(new Set(always).size, 1, `${reader}: the same query every time`);

    await answer('query_history', { error: '查询失败，请重试' });
    from = (await asked(limit)).length;
    await (reader === 'list' ? read() : error.locator('..').getByRole('button', { name: '重试' }).click());
    await settleUntil(page, async () => (await asked(limit)).length > from, `${reader}: read again`);
    const shown = reader === 'list' ? '查询失败，请重试' : LOAD_FAILED;
    const once = await asksUntilShown(error, shown, limit, from, `${reader}: another failure`);
    assert.equal(once.length, 1, `${reader}: another failure is not asked again`);
  }
  await context.close();
});
