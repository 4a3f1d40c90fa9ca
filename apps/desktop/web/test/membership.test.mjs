// The membership editor of the item detail on its own, in a blank page with the stand-in of the
// shell and under the page's clock: it reads the item's groups, stores each tick as the whole new
// set, puts the boxes back when the native side refuses, and drops answers that come too late.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { build } from 'esbuild';
import { launchBrowser, openPage, settle } from './harness/browser.mjs';

const PROBE_URL = 'http://probe.invalid/';
let browser;
let probeSource;

before(async () => {
  const bundle = await build({
    entryPoints: [new URL('./probe/membership-probe.tsx', import.meta.url).pathname],
    bundle: true,
    write: false,
    format: 'iife',
    globalName: 'probe',
    jsx: 'automatic',
    jsxImportSource: 'preact',
    target: 'es2020',
    logLevel: 'silent',
  });
  probeSource = `${bundle.outputFiles[0].text}\nwindow.probe = probe;`;
  browser = await launchBrowser();
});
after(() => browser?.close());

const GROUPS = [
  { id: 'group-a', name: '工作', createdAt: 1 },
  { id: 'group-b', name: '读书', createdAt: 2 },
  { id: 'group-c', name: '灵感', createdAt: 3 },
];

async function editorPage(answers) {
  const opened = await openPage(browser, { answers });
  await opened.page.route(PROBE_URL, (route) =>
    route.fulfill({ contentType: 'text/html; charset=utf-8', body: '<!doctype html><title>probe</title>' }),
  );
  await opened.page.goto(PROBE_URL);
  await opened.page.evaluate(probeSource);
  const page = opened.page;
  const show = (id, groups) => page.evaluate(([item, list]) => window.probe.show(item, list), [id, groups]);
  const calls = (command) =>
    page.evaluate((name) => window.__standIn.calls.filter((call) => call.command === name).map((call) => call.text), command);
  const answer = (command, value) => page.evaluate(([name, entry]) => window.__standIn.answer(name, entry), [command, value]);
  // What the editor shows: each box ticked and usable, the reading note, the error, 重试.
  const state = () =>
    page.evaluate(() => {
      const fieldset = document.querySelector('fieldset');
      if (!fieldset) return null;
      return {
        legend: fieldset.querySelector('legend').textContent,
        busy: fieldset.getAttribute('aria-busy'),
        reading: fieldset.querySelector('[role="status"]')?.textContent ?? null,
        boxes: [...fieldset.querySelectorAll('label')].map(
          (label) => `${label.textContent}:${label.querySelector('input').checked ? 'on' : 'off'}${label.querySelector('input').disabled ? ' held' : ''}`,
        ),
        error: fieldset.querySelector('[role="alert"]').textContent,
        retry: [...fieldset.querySelectorAll('button')].some((button) => button.textContent === '重试'),
      };
    });
  const tick = (name) => page.locator('label', { hasText: name }).locator('input').click({ force: true });
  return { ...opened, show, calls, answer, state, tick, changed: () => page.evaluate(() => window.probe.changed()) };
}

test('each tick stores the whole new set; a tick while one is saved does nothing; a refusal puts the boxes back', async () => {
  const { context, page, show, calls, answer, state, tick, changed } = await editorPage({
    get_item_groups: { value: ['group-b'], delayMs: 100 },
    set_item_groups: { value: null, delayMs: 200 },
  });
  await show('item-1', GROUPS);
  await settle(page, 40);
  assert.deepEqual(await state(), {
    legend: '加入分组',
    busy: 'true',
    reading: '正在读取分组…',
    boxes: ['工作:off held', '读书:off held', '灵感:off held'],
    error: '',
    retry: false,
  });
  await settle(page, 200);
  assert.deepEqual((await state()).boxes, ['工作:off', '读书:on', '灵感:off']);
  assert.deepEqual(await calls('get_item_groups'), ['{"id":"item-1"}']);

  await tick('工作');
  await settle(page, 40);
  assert.deepEqual(
    [(await state()).busy, (await state()).boxes],
    ['true', ['工作:on held', '读书:on held', '灵感:off held']],
    'the new set shows while it is saved',
  );
  await tick('灵感');
  await settle(page, 400);
  assert.deepEqual(await calls('set_item_groups'), ['{"id":"item-1","groupIds":["group-b","group-a"]}'], 'the second tick did nothing');
  assert.deepEqual((await state()).boxes, ['工作:on', '读书:on', '灵感:off']);
  assert.equal(await changed(), 1);

  await answer('set_item_groups', { error: '分组已不存在，请刷新后重试' });
  await tick('读书');
  await settle(page);
  assert.equal((await calls('set_item_groups')).at(-1), '{"id":"item-1","groupIds":["group-a"]}');
  assert.deepEqual(
    [(await state()).boxes, (await state()).error, (await state()).busy],
    [['工作:on', '读书:on', '灵感:off'], '分组已不存在，请刷新后重试', 'false'],
    'back as stored, with the refusal',
  );
  assert.equal(await changed(), 1);
  await context.close();
});

test('a failed read offers 重试; an answer for the previous item is dropped; without groups nothing shows', async () => {
  const { context, page, show, calls, answer, state } = await editorPage({
    get_item_groups: { error: '数据锁不可用' },
  });
  await show('item-1', GROUPS);
  await settle(page);
  const failed = await state();
  assert.deepEqual([failed.reading, failed.error, failed.retry, failed.boxes], [
    null,
    '无法读取分组，请重试',
    true,
    ['工作:off held', '读书:off held', '灵感:off held'],
  ]);
  await answer('get_item_groups', { value: ['group-c'] });
  await page.getByRole('button', { name: '重试' }).click();
  await settle(page);
  assert.deepEqual(
    [(await state()).boxes, (await state()).error, (await state()).retry],
    [['工作:off', '读书:off', '灵感:on'], '', false],
  );

  // The answer for item-2 comes after the editor moved on to item-3.
  await answer('get_item_groups', {
    value: [],
    cases: [
      { match: { id: 'item-2' }, value: ['group-a'], delayMs: 300 },
      { match: { id: 'item-3' }, value: ['group-b'], delayMs: 50 },
    ],
  });
  await show('item-2');
  await settle(page, 40);
  await show('item-3');
  await settle(page, 500);
  assert.deepEqual((await state()).boxes, ['工作:off', '读书:on', '灵感:off']);
  assert.deepEqual((await calls('get_item_groups')).slice(-2), ['{"id":"item-2"}', '{"id":"item-3"}']);

  await show('item-3', []);
  await settle(page);
  assert.equal(await state(), null);
  await context.close();
});
