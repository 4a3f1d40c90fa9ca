// The hover card in the built page, under the page's clock, driven by the mouse as a person would:
// its rest and grace times, row-to-row switching, placement beside the row, the temporary text and
// what the copy and 展开详情 send, the image card with its recognised-text button, and everything
// that closes it at once.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';
import { PNG } from 'pngjs';
import { screenshotDir, settle } from './harness/browser.mjs';
import { item, pageOf, panelHarness } from './harness/panel-page.mjs';
import { healthyAnswers } from './harness/stand-in.mjs';

const showPanel = panelHarness();

const CARD = '.hover-card:not(.motion-ghost)';
// The list header's caption: inside the panel, outside every row and outside a card below row a.
const OUTSIDE = { x: 40, y: 120 };

/** A 320 × 180 picture with a few colour bands, as the thumbnail of a screenshot. */
function thumbnailBytes() {
  const png = new PNG({ width: 320, height: 180 });
  for (let y = 0; y < 180; y++) {
    for (let x = 0; x < 320; x++) {
      const at = (y * 320 + x) * 4;
      const band = Math.floor(x / 64);
      png.data[at] = 60 + band * 35;
      png.data[at + 1] = 120 + Math.round((y / 180) * 100);
      png.data[at + 2] = 230 - band * 20;
      png.data[at + 3] = 255;
    }
  }
  return [...PNG.sync.write(png)];
}

function history(count = 6) {
  const items = [
    item('a', '会议纪要：周三下午三点在 3 号会议室讨论发布计划', { source: '飞书', sourceId: 'feishu' }),
    item('b', 'https://example.com/docs/getting-started', { kind: 'link', source: 'Firefox', device: 'Pixel 8' }),
    item('c', '屏幕截图', {
      kind: 'image',
      source: 'Screenshot',
      sourceId: '',
      image: { width: 1280, height: 720, byteLength: 88000 },
    }),
  ];
  for (let i = items.length; i < count; i++) items.push(item(`r${i}`, `第 ${i} 条记录`));
  return items;
}

/**
 * The panel with this history; "get_item" answers each item in full (the list's text plus a second
 * line, so the card is seen to show the answer, not the row).
 */
async function panelWith(items, extra = {}) {
  const answers = { ...healthyAnswers(), ...extra };
  answers.query_history = pageOf(items);
  const full = (entry) => (entry.kind === 'image' ? entry : { ...entry, text: `${entry.text}\n第二行` });
  answers.get_item ??= { cases: items.map((entry) => ({ match: { id: entry.id }, value: full(entry) })) };
  answers.get_image ??= { bytes: thumbnailBytes() };
  answers.activate_item ??= { value: '已复制' };
  const opened = await showPanel(answers, { scale: 2 });
  const { page } = opened;
  /** A point on the row's right part, which a card beside the row never covers. */
  const onRow = async (id) => {
    const box = await page.locator(`#item-${id}`).boundingBox();
    return { x: box.x + box.width - 20, y: box.y + box.height / 2 };
  };
  const moveTo = async (point) => page.mouse.move(point.x, point.y);
  const card = page.locator(CARD);
  const cardShows = async () => ((await card.count()) === 0 ? null : await card.locator('.preview-text, img').first().evaluate(
    (element) => (element instanceof HTMLTextAreaElement ? element.value : element.getAttribute('alt')),
  ));
  const gets = async () => (await opened.calls('get_item')).map((call) => call.args.id);
  /** Rests on the row until its card is open. */
  const showOn = async (id) => {
    await moveTo(await onRow(id));
    await settle(page, 480);
    assert.equal(await card.count(), 1, `the card of ${id} opens`);
  };
  return { ...opened, onRow, moveTo, card, cardShows, gets, showOn };
}

test('the card opens after a 380 ms rest on a row, not after 300 ms, and shows what get_item answers', async () => {
  const { context, page, onRow, moveTo, card, cardShows, gets } = await panelWith(history());
  await moveTo(await onRow('a'));
  await page.clock.runFor(300);
  await moveTo(OUTSIDE);
  await page.clock.runFor(600);
  assert.deepEqual(await gets(), [], '300 ms and away fetches nothing');
  assert.equal(await card.count(), 0);

  await page.locator('#item-a').dispatchEvent('pointerenter', { pointerType: 'touch' });
  await page.clock.runFor(600);
  assert.deepEqual(await gets(), [], 'a touch never opens the card');

  await moveTo(await onRow('a'));
  await page.clock.runFor(379);
  assert.deepEqual(await gets(), []);
  await page.clock.runFor(1);
  assert.deepEqual(await gets(), ['a']);
  await settle(page, 40);
  assert.equal(await cardShows(), '会议纪要：周三下午三点在 3 号会议室讨论发布计划\n第二行');
  assert.equal(await card.getAttribute('aria-label'), '悬浮预览');
  assert.equal(await page.locator('.row.preview-anchor').getAttribute('id'), 'item-a');
  await settle(page, 400);
  await page.screenshot({ path: join(screenshotDir(), 'preview-text-row.png') });
  await context.close();
});

test('grace times: onto the card within 350 ms keeps it, off the card closes it after 280 ms, coming back cancels', async () => {
  const { context, page, onRow, moveTo, card, gets, showOn } = await panelWith(history());
  const cardCentre = async () => {
    const box = await card.boundingBox();
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  };
  const cases = [
    // [what the pointer does after the card of a opened: moves with a wait after each, the wait
    //  at which the card is last seen open (or null: still open 1 s later), then closed]
    ['row to the card within 350 ms, then rest there', [['outside', 300], ['card', 0]], null],
    ['card off to the side', [['card', 40], ['outside', 0]], 280],
    ['card off and back within 280 ms', [['card', 40], ['outside', 200], ['card', 0]], null],
    ['row off to the side', [['outside', 0]], 350],
    ['row off and back within 350 ms', [['outside', 200], ['row', 0]], null],
  ];
  for (const [name, moves, closesAfter] of cases) {
    await showOn('a');
    const fetched = (await gets()).length;
    for (const [where, wait] of moves) {
      await moveTo(where === 'card' ? await cardCentre() : where === 'row' ? await onRow('a') : OUTSIDE);
      await page.clock.runFor(wait);
    }
    if (closesAfter === null) {
      await page.clock.runFor(1000);
      assert.equal(await card.count(), 1, `${name}: stays open`);
      assert.equal((await gets()).length, fetched, `${name}: the shown item is not fetched again`);
      await page.keyboard.press('Escape');
    } else {
      await page.clock.runFor(closesAfter - 1);
      assert.equal(await card.count(), 1, `${name}: open ${closesAfter - 1} ms later`);
      await page.clock.runFor(1);
      assert.equal(await card.count(), 0, `${name}: closed ${closesAfter} ms later`);
    }
    await moveTo(OUTSIDE);
    await settle(page, 400);
  }
  await context.close();
});

test('moving straight to the next row keeps the first item and switches 380 ms later, after its answer', async () => {
  const items = history();
  const { context, page, onRow, moveTo, cardShows, answer, showOn } = await panelWith(items);
  await showOn('a');
  await answer('get_item', { value: { ...items[1], text: 'https://example.com/docs/getting-started#b' }, delayMs: 100 });
  await moveTo(await onRow('b'));
  await page.clock.runFor(379);
  assert.match(await cardShows(), /^会议纪要/);
  await page.clock.runFor(1 + 99);
  assert.match(await cardShows(), /^会议纪要/, 'until the answer');
  await page.clock.runFor(1);
  await settle(page, 40);
  assert.equal(await cardShows(), 'https://example.com/docs/getting-started#b');
  assert.equal(await page.locator('.row.preview-anchor').getAttribute('id'), 'item-b');
  await context.close();
});

test('the card goes below a row in the upper half and above one in the lower half, within the panel less 12', async () => {
  const { context, page, card, showOn } = await panelWith(history());
  for (const [id, placement] of [
    ['a', 'below'],
    ['c', 'above'],
  ]) {
    await showOn(id);
    await settle(page, 400);
    const seen = await page.evaluate((rowId) => {
      const box = (element) => element.getBoundingClientRect().toJSON();
      const shown = document.querySelector('.hover-card:not(.motion-ghost)');
      return {
        placement: shown.dataset.placement,
        card: box(shown),
        row: box(document.getElementById(`item-${rowId}`)),
        panel: box(document.querySelector('.panel')),
        scrolls: shown.scrollHeight > shown.clientHeight,
      };
    }, id);
    assert.equal(seen.placement, placement, id);
    const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 0.5, `${id} ${what}: ${actual} vs ${expected}`);
    near(seen.card.left, seen.row.left + 12, 'left');
    near(seen.card.width, 322, 'width');
    if (placement === 'below') {
      near(seen.card.top, seen.row.bottom + 8, 'top');
      assert.ok(seen.card.bottom <= seen.panel.bottom - 12 + 0.5, `${id} stays inside the panel`);
    } else {
      near(seen.card.bottom, seen.row.top - 8, 'bottom');
      near(seen.card.top, seen.panel.top + 12, 'top, limited to the room above');
    }
    assert.equal(seen.scrolls, true, `${id}: what does not fit scrolls inside the card`);
    await page.keyboard.press('Escape');
    await settle(page, 200);
    assert.equal(await card.count(), 0, 'Escape closes the card');
  }
  await context.close();
});

test('the temporary text: its copy sends it, its facts count it, a new showing starts over, 展开详情 carries it', async () => {
  const items = history();
  items[0] = { ...items[0], richFormats: ['HTML Format', 'Rich Text Format'] };
  const { context, page, card, calls, showOn, cardShows } = await panelWith(items);
  await showOn('a');
  const facts = () => card.locator('.fact dd').allInnerTexts();
  const [device, source, time, format] = await facts();
  assert.deepEqual([device, source, format], ['这台电脑\nLinux', '飞书\nfeishu', '富文本 / HTML · RTF\n29 个字符']);
  assert.match(time, /^\d{2}:59:00$/, 'the capture time as a local time of day');
  const text = card.getByRole('textbox', { name: '临时编辑本次复制内容' });
  assert.equal(await text.getAttribute('spellcheck'), 'false');
  assert.equal(await card.locator('.content-hint').textContent(), '可临时编辑 · 不修改历史记录');
  await text.fill('改过的文字 🙂');
  assert.equal((await facts())[3], '富文本 / HTML · RTF\n7 个字符', 'counted in code points on the draft');
  await card.getByRole('button', { name: '复制内容' }).click();
  await settle(page);
  assert.equal((await calls('activate_item')).at(-1).text, '{"id":"a","action":"copy","draft":"改过的文字 🙂"}');
  assert.equal(await card.count(), 0, 'copying closes the card');
  assert.equal(await page.locator('.toast-text').textContent(), '已复制');

  await page.mouse.move(OUTSIDE.x, OUTSIDE.y);
  await settle(page, 400);
  await showOn('a');
  assert.match(await cardShows(), /^会议纪要/, 'shown again, the card starts from the item');
  await text.fill('只在详情里看到');
  await card.getByRole('button', { name: '展开详情' }).click();
  await settle(page, 80);
  const detail = page.getByRole('dialog', { name: '内容详情' });
  assert.equal(await detail.count(), 1);
  assert.equal(await page.locator('.detail-morph').count(), 1, 'the detail grows out of the card');
  assert.equal(await detail.getByRole('textbox', { name: '临时编辑本次复制内容' }).inputValue(), '只在详情里看到');
  assert.equal(await card.count(), 0);
  await settle(page, 600);
  assert.equal(await page.locator('.detail-morph').count(), 0);

  // The draft never travels to another item's detail.
  await page.keyboard.press('Escape');
  await settle(page, 500);
  await page.locator('#item-b').focus();
  await page.keyboard.press(' ');
  await settle(page, 200);
  assert.equal(
    await page.getByRole('dialog', { name: '内容详情' }).getByRole('textbox').inputValue(),
    'https://example.com/docs/getting-started\n第二行',
  );
  await context.close();
});

test('closed at once by the window geometry, focus, size and visibility, a scroll outside the card, a menu and a failed fetch', async () => {
  const { context, page, card, emit, answer, showOn } = await panelWith(history(14), { hide_panel: { value: null } });
  // Scroll and resize events come with the browser's next frame, on its own time: wait for the
  // event itself (a listener added after the card's runs after it).
  const scrolled = (locator) =>
    locator.evaluate(
      (element) =>
        new Promise((resolve) => {
          document.addEventListener('scroll', resolve, { capture: true, once: true });
          element.scrollBy(0, 30);
        }),
    );
  const resized = () =>
    Promise.all([
      page.evaluate(() => new Promise((resolve) => window.addEventListener('resize', resolve, { once: true }))),
      page.setViewportSize({ width: 420, height: 450 }),
    ]);
  const cases = [
    // [what happens, whether the card is still open right after it]
    ['panel_geometry_changed', () => emit('panel_geometry_changed'), false],
    ['a scroll inside the card', () => scrolled(card), true],
    ['a scroll of the list', () => scrolled(page.locator('.list')), false],
    ['the window losing the focus', () => page.evaluate(() => window.dispatchEvent(new Event('blur'))), false],
    [
      'the document becoming hidden',
      () =>
        page.evaluate(() => {
          Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
          document.dispatchEvent(new Event('visibilitychange'));
          delete document.visibilityState;
        }),
      false,
    ],
    ['the settings menu opening', () => page.getByRole('button', { name: '设置', exact: true }).click(), false],
    ['a window resize', resized, false],
  ];
  for (const [name, happen, stays] of cases) {
    await page.locator('.list').evaluate((element) => element.scrollTo(0, 0));
    await page.keyboard.press('Escape');
    await page.mouse.move(OUTSIDE.x, OUTSIDE.y);
    await settle(page, 400);
    await showOn('a');
    await happen();
    // The event itself closes it: no clock runs before the check.
    assert.equal(await card.count(), stays ? 1 : 0, name);
  }
  await page.setViewportSize({ width: 420, height: 460 });
  await page.keyboard.press('Escape');
  await settle(page, 200);

  await answer('get_item', { error: '读取记录失败' });
  await page.mouse.move(OUTSIDE.x, OUTSIDE.y);
  await settle(page, 400);
  const box = await page.locator('#item-b').boundingBox();
  await page.mouse.move(box.x + box.width - 20, box.y + box.height / 2);
  await settle(page, 480);
  assert.equal(await card.count(), 0, 'a failed get_item shows no card');
  assert.equal(await page.locator('.toast-text').textContent(), '读取记录失败');
  await context.close();
});

test('an image card: the thumbnail, 复制图片 without a draft, and 复制文字 as far as recognition answers', async () => {
  const cases = [
    // [the answer of "recognize_image", the button's title after the first recognition, the
    //  recognitions a click adds, what the click copies, the toast]
    [undefined, 'command recognize_image not found', [true], null, 'command recognize_image not found'],
    [{ value: { engineVersion: 2, text: '  ', language: 'zh-Hans', recognizedAt: 1 } }, '复制图片中的文字，原图保留', [], null, '未识别到文字，可尝试切换识别语言或使用更清晰的图片'],
    [{ value: { engineVersion: 2, text: '发票号 0042', language: 'zh-Hans', recognizedAt: 1 } }, '复制图片中的文字，原图保留', [], '发票号 0042', '已复制文字'],
  ];
  for (const [recognition, title, forced, copied, toast] of cases) {
    const extra = { copy_ocr_text: { value: null } };
    if (recognition) extra.recognize_image = recognition;
    const { context, page, card, calls, showOn } = await panelWith(history(), extra);
    await showOn('c');
    await settle(page, 200);
    assert.equal(await card.locator('.preview-head span').textContent(), '图片预览');
    assert.deepEqual((await calls('get_image')).map((call) => call.text), ['{"id":"c","thumbnail":true}']);
    assert.equal(await card.locator('img').getAttribute('alt'), '剪贴板图片，1280 × 720 px');
    assert.equal(await card.locator('img').evaluate((image) => image.decode().then(() => image.naturalWidth)), 320);
    assert.equal((await card.locator('.fact dd').allInnerTexts())[1], 'Screenshot\n无法识别进程');
    const recognitions = async () => (await calls('recognize_image')).map((call) => call.args.force);
    assert.deepEqual(await recognitions(), [false], 'recognised once when the card shows');
    const ocr = card.getByRole('button', { name: '复制文字' });
    assert.equal(await ocr.getAttribute('title'), title);
    if (!recognition) {
      await settle(page, 400);
      await page.screenshot({ path: join(screenshotDir(), 'preview-image-row.png') });
    }

    await ocr.click();
    await settle(page);
    assert.deepEqual(await recognitions(), [false, ...forced]);
    assert.deepEqual((await calls('copy_ocr_text')).map((call) => call.args.text), copied === null ? [] : [copied]);
    assert.equal(await page.locator('.toast-text').textContent(), toast);

    await card.getByRole('button', { name: '复制图片' }).click();
    await settle(page);
    assert.equal((await calls('activate_item')).at(-1).text, '{"id":"c","action":"copy","draft":null}');
    await context.close();
  }
});

test('moving from one image row to the next, the card’s 复制文字 belongs to the new image only', async () => {
  const items = history();
  items.splice(3, 0, item('d', '第二张截图', { kind: 'image', source: 'Screenshot', image: { width: 640, height: 360, byteLength: 9000 } }));
  const recognised = (text) => ({ value: { engineVersion: 2, text, language: 'zh-Hans', recognizedAt: 1 } });
  const { context, page, card, calls, onRow, moveTo, showOn } = await panelWith(items, {
    recognize_image: { cases: [{ match: { id: 'c' }, ...recognised('第一张的文字') }, { match: { id: 'd' }, error: '识别失败' }] },
    copy_ocr_text: { value: null },
  });
  await showOn('c');
  await settle(page, 200);
  await moveTo(await onRow('d'));
  await settle(page, 600);
  assert.equal(await card.locator('img').getAttribute('alt'), '剪贴板图片，640 × 360 px');
  const ocr = card.getByRole('button', { name: '复制文字' });
  assert.equal(await ocr.getAttribute('title'), '识别失败', 'the new image’s own recognition');
  await ocr.click();
  await settle(page);
  assert.deepEqual(
    (await calls('recognize_image')).map((call) => [call.args.id, call.args.force]),
    [['c', false], ['d', false], ['d', true]],
  );
  assert.deepEqual(await calls('copy_ocr_text'), [], 'the first image’s text is never copied for the second');
  assert.equal(await page.locator('.toast-text').textContent(), '识别失败');
  await context.close();
});
