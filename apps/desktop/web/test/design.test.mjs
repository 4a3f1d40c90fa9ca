// The visual design in the built page, as Chromium computes it: the tokens, the font, the sizes of
// the panel's parts; hover, reduced motion with the "?motion=" modes, forced colours; and the page
// with the animation library blocked, which works the same with plain changes.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';
import { screenshotDir, settle } from './harness/browser.mjs';
import { item, pageOf, panelHarness } from './harness/panel-page.mjs';
import { healthyAnswers } from './harness/stand-in.mjs';

const showPanel = panelHarness();

function answers() {
  const scripted = healthyAnswers();
  const items = [
    item('a', '会议纪要：周三下午三点在 3 号会议室讨论发布计划', { source: '飞书' }),
    item('b', 'https://example.com/docs/getting-started', { kind: 'link', source: 'Firefox', favorite: true }),
    item('c', 'git log --oneline | head -20', { source: 'Terminal', device: 'ThinkPad X1' }),
    item('d', 'The quick brown fox jumps over the lazy dog'),
  ];
  scripted.query_history = pageOf(items);
  scripted.get_item = { cases: items.map((entry) => ({ match: { id: entry.id }, value: entry })) };
  scripted.set_favorite = { value: null };
  scripted.set_panel_pinned = { value: true };
  scripted.delete_item = { value: null };
  return scripted;
}

/** Computed values: [selector, property] → value, each of the first element the selector finds. */
const computed = (page, pairs) =>
  page.evaluate(
    (list) =>
      list.map(([selector, property]) => {
        const element = document.querySelector(selector);
        return element === null ? `no ${selector}` : getComputedStyle(element).getPropertyValue(property);
      }),
    pairs,
  );

/**
 * Like `check`, for values reached through the stylesheet's transitions, which run on the
 * browser's own time: waits (at most 15 s) until every value is there, then checks.
 */
async function checkSettled(page, table, what) {
  const want = table.map(([selector, property, expected]) => [selector, property, expected]);
  await page
    .waitForFunction(
      (list) =>
        list.every(([selector, property, expected]) => {
          const element = document.querySelector(selector);
          return element !== null && getComputedStyle(element).getPropertyValue(property) === expected;
        }),
      want,
      { timeout: 15_000, polling: 50 },
    )
    .catch(() => {});
  await check(page, table, what);
}

async function check(page, table, what) {
  const values = await computed(page, table.map(([selector, property]) => [selector, property]));
  table.forEach(([selector, property, expected], index) => {
    const value = values[index];
    if (expected instanceof RegExp) assert.match(value, expected, `${what}: ${selector} ${property}`);
    else assert.equal(value, expected, `${what}: ${selector} ${property}`);
  });
}

test('the tokens, the font and the sizes of the panel, its menu, its dialog and its toast', async () => {
  const { context, page } = await showPanel(answers());
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  await check(
    page,
    [
      [':root', '--text', '#334154'],
      [':root', '--muted', '#8e99a8'],
      [':root', '--line', '#edf0f4'],
      [':root', '--blue', '#2d84f4'],
      [':root', '--row-hover', '#f6f8fb'],
      [':root', '--search', '#ebf3ff'],
      ['html', 'background-color', 'rgba(0, 0, 0, 0)'],
      ['body', 'background-color', 'rgba(0, 0, 0, 0)'],
      ['#root', 'background-color', 'rgba(0, 0, 0, 0)'],
      ['body', 'font-family', '"Segoe UI", "Microsoft YaHei", "Noto Sans CJK SC", sans-serif'],
      ['.row .title', 'letter-spacing', '-0.15px'],
      ['body', 'font-synthesis-weight', 'none'],
      ['.panel', 'border-top-left-radius', '18px'],
      ['.panel', 'border-top', '1px solid rgb(220, 226, 235)'],
      ['.panel', 'box-shadow', 'none'],
      ['.panel', 'overflow', 'hidden'],
      ['.panel', 'background-color', 'rgb(255, 255, 255)'],
      ['.drag-strip', 'height', '12px'],
      ['.grip', 'width', '26px'],
      ['.search-bar', 'height', '62px'],
      ['.search-input', 'font-size', '17px'],
      ['.search-input', 'color', 'rgb(38, 52, 72)'],
      ['.search-bar .icon-button', 'width', '24px'],
      ['.search-bar .icon-button', 'height', '25px'],
      ['.filter-bar', 'height', '47px'],
      ['.tab', 'font-size', '11px'],
      ['.tab', 'min-height', '26px'],
      ['.tab.active', 'color', 'rgb(34, 116, 216)'],
      ['.tab.active', 'background-color', 'rgb(235, 243, 255)'],
      ['.add-group', 'width', '25px'],
      ['.row', 'min-height', '51px'],
      ['.row', 'border-top-left-radius', '9px'],
      ['.row.selected', 'background-color', 'rgb(237, 244, 255)'],
      ['.type', 'width', '29px'],
      ['.row .title', 'font-size', '12px'],
      ['.row .meta', 'font-size', '10px'],
      ['.swipe-delete', 'width', '76px'],
      ['.swipe-delete', 'background-color', 'rgb(233, 91, 98)'],
      ['.star.saved', 'color', 'rgb(70, 140, 229)'],
      ['.device-marker', 'width', '26px'],
      ['.footer', 'height', '39px'],
      ['.footer', 'background-color', 'rgb(252, 253, 255)'],
      ['.footer .undo', 'width', '23px'],
    ],
    'panel',
  );

  await page.getByRole('button', { name: '设置', exact: true }).click();
  await settle(page, 300);
  await check(
    page,
    [
      ['.settings-menu', 'width', '194px'],
      ['.settings-menu', 'border-top-left-radius', '12px'],
      ['.settings-menu', 'right', '10px'],
      ['.settings-menu', 'bottom', '34px'],
      ['.settings-menu button', 'font-size', '11px'],
    ],
    'menu',
  );
  await page.getByRole('menuitem', { name: '清理普通历史' }).click();
  await check(
    page,
    [
      ['dialog.modal', 'border-top-left-radius', '12px'],
      ['dialog.modal', 'padding-top', '16px'],
      ['dialog.modal', 'width', '340px'],
      ['.modal-header h1', 'font-size', '12px'],
      ['.modal-header h1', 'font-weight', '600'],
    ],
    'compact dialog',
  );
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: '创建分组' }).click();
  await settle(page, 700);
  await check(
    page,
    [
      ['dialog.modal', 'border-top-left-radius', '17px'],
      ['dialog.modal', 'padding-top', '15px'],
      ['dialog.modal', 'width', '418px'],
    ],
    'dialog',
  );
  await page.keyboard.press('Escape');
  await settle(page, 300);
  await page.getByRole('button', { name: '保持显示' }).click();
  await settle(page, 300);
  await check(
    page,
    [
      ['.toast', 'min-height', '36px'],
      ['.toast-region', 'bottom', '80px'],
      ['.toast', 'font-size', '11px'],
      // Chromium draws the 1.5-pixel ring whole pixels wide, so only its colour is compared.
      ['.toast', 'border-top-color', 'rgb(185, 216, 251)'],
      ['.toast-mark', 'width', '19px'],
    ],
    'toast (48 above the panel, which the short window makes 32 shorter)',
  );
  await context.close();
});

test('hover draws the row and its star; reduced motion follows ?motion= and the system; forced colours use the system colours', async () => {
  const cases = [
    // [URL query, system asks for reduced motion, the reduced flag, whether a star flies]
    ['', false, 'false', true],
    ['', true, 'false', true],
    ['?motion=auto', true, 'true', false],
    ['?motion=auto', false, 'false', true],
    ['?motion=reduce', false, 'true', false],
    ['?motion=fast', true, 'false', true],
  ];
  for (const [query, system, reduced, flies] of cases) {
    const what = `${query || 'no query'}, system ${system ? 'reduce' : 'no-preference'}`;
    const { context, page } = await showPanel(answers(), {
      query,
      media: { reducedMotion: system ? 'reduce' : 'no-preference' },
      scale: 2,
    });
    const mode = ['auto', 'reduce'].find((value) => query === `?motion=${value}`) ?? 'full';
    assert.deepEqual(
      await page.evaluate(() => [document.documentElement.dataset.motionMode, document.documentElement.dataset.motionReduced]),
      [mode, reduced],
      what,
    );
    await check(
      page,
      [
        ['.row', 'transition-duration', system ? /^0s/ : '0.1s'],
        ['.local-dot', 'animation-name', system || reduced === 'true' ? 'none' : 'local-pulse'],
      ],
      what,
    );
    // The star of a plain row: a flight, or only a blink.
    await page.locator('#item-c').hover();
    await page.locator('[data-star="c"]').click();
    await settle(page, 40);
    assert.equal(await page.locator('.favorite-flight').count(), flies ? 1 : 0, `${what}: the star flight`);
    await settle(page, 700);
    assert.equal(await page.locator('.favorite-flight').count(), 0, `${what}: the flight removes itself`);

    // A revealed row: it slides 76 to the left, or stays and gives up 76 on its right.
    await page.locator('#item-d').focus();
    await page.keyboard.press('Delete');
    await settle(page, 500);
    const revealed = await page.locator('#item-d').evaluate((row) => ({
      offset: Math.round(row.getBoundingClientRect().left - row.parentElement.getBoundingClientRect().left),
      margin: getComputedStyle(row).marginRight,
    }));
    const stays = reduced === 'true' || (system && mode !== 'full');
    assert.deepEqual(revealed, stays ? { offset: 0, margin: '76px' } : { offset: -76, margin: '0px' }, `${what}: the revealed row`);
    if (query === '?motion=reduce') await page.screenshot({ path: join(screenshotDir(), 'page-reduced-motion.png') });
    await context.close();
  }

  const { context, page } = await showPanel(answers());
  await page.mouse.move(300, 300);
  await page.locator('#item-c').hover();
  await checkSettled(
    page,
    [
      ['#item-c', 'background-color', 'rgb(246, 248, 251)'],
      ['#item-c .star', 'opacity', '1'],
      ['#item-d .star', 'opacity', '0'],
    ],
    'hover',
  );
  await page.emulateMedia({ forcedColors: 'active' });
  const system = await page.evaluate(() => {
    const probe = document.createElement('div');
    document.body.append(probe);
    const colour = (value) => {
      probe.style.color = value;
      return getComputedStyle(probe).color;
    };
    const result = { highlight: colour('Highlight'), highlightText: colour('HighlightText'), canvasText: colour('CanvasText') };
    probe.remove();
    return result;
  });
  await checkSettled(
    page,
    [
      ['.row.selected', 'background-color', system.highlight],
      ['.row.selected', 'color', system.highlightText],
      ['.panel', 'border-top-color', system.canvasText],
    ],
    'forced colours',
  );
  await page.screenshot({ path: join(screenshotDir(), 'page-forced-colors.png') });
  await context.close();
});

test("the own rows' dot pulses smoothly where the page is composited, in a few steps where the native side says it is drawn in software", async () => {
  // [the root's drawing mark, the system asks for reduced motion, animation name, timing]
  const cases = [
    [undefined, false, 'local-pulse', 'ease-in-out'],
    ['software', false, 'local-pulse', /^steps\(2(, end)?\)$/],
    ['software', true, 'none', /.*/],
  ];
  for (const [drawing, system, name, timing] of cases) {
    const what = `drawing ${drawing ?? 'composited'}, system ${system ? 'reduce' : 'no-preference'}`;
    const { context, page } = await showPanel(answers(), { media: { reducedMotion: system ? 'reduce' : 'no-preference' } });
    // The Linux web view marks the root before the page's content; marked later, the style follows.
    if (drawing) await page.evaluate((mark) => (document.documentElement.dataset.drawing = mark), drawing);
    await check(
      page,
      [
        ['#item-a .local-dot', 'animation-name', name],
        ['#item-a .local-dot', 'animation-timing-function', timing],
        ['#item-a .local-dot', 'animation-iteration-count', name === 'none' ? /.*/ : 'infinite'],
      ],
      what,
    );
    await context.close();
  }
});

test('with the animation library blocked the page works the same: list, card, swipe, star, dialog and toast', async () => {
  const { context, page, errors, calls } = await showPanel(answers(), { block: ['/motion/gsap.min.js'] });
  assert.deepEqual(errors, []);
  assert.deepEqual(
    await page.evaluate(() => [
      document.documentElement.classList.contains('gsap-motion'),
      document.documentElement.dataset.motionMode,
      typeof window.clipMotion?.enter,
    ]),
    [false, 'full', 'function'],
  );
  assert.equal(await page.locator('.list .row').count(), 4);

  const row = await page.locator('#item-a').boundingBox();
  await page.mouse.move(row.x + row.width - 20, row.y + row.height / 2);
  await settle(page, 480);
  assert.equal(await page.locator('.hover-card').getAttribute('data-placement'), 'below', 'the card is placed without the library');
  await page.keyboard.press('Escape');
  await settle(page, 40);
  assert.equal(await page.locator('.hover-card').count(), 0, 'and leaves at once');

  await page.locator('#item-c').hover();
  await page.locator('[data-star="c"]').click();
  await settle(page);
  assert.equal((await calls('set_favorite')).at(-1).text, '{"id":"c","value":true}');
  assert.equal(await page.locator('.favorite-flight, .motion-ghost').count(), 0);

  await page.locator('#item-d').focus();
  await page.keyboard.press('Delete');
  // The row slides by the stylesheet's transition, on the browser's own time.
  await page.waitForFunction(() => {
    const rowElement = document.getElementById('item-d');
    return Math.round(rowElement.getBoundingClientRect().left - rowElement.parentElement.getBoundingClientRect().left) === -76;
  }, null, { timeout: 15_000, polling: 50 });
  await settle(page, 40);
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'delete-d', 'its delete button takes the focus');

  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: '创建分组' }).click();
  await settle(page, 40);
  assert.equal(await page.getByRole('dialog', { name: '创建分组' }).count(), 1);
  assert.equal(await page.locator('.detail-morph').count(), 0);
  await page.keyboard.press('Escape');
  await settle(page, 40);
  assert.equal(await page.getByRole('dialog').count(), 0);
  assert.equal(await page.locator('.toast-text').textContent(), '已收藏');
  await context.close();
});
