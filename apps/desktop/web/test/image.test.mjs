// An image item's picture in the built page, under the page's clock: the box's height by the
// picture's shape, every answer "get_image" may give (bytes, an array of byte values, a failure,
// bytes that are no picture) with 重试, the object URLs released a second after their view, and the
// viewer: how it opens, its zoom by buttons, keys, slider and wheel, its fit, panning, the focus
// kept inside and given back, and Escape closing only the viewer.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';
import { screenshotDir, settle } from './harness/browser.mjs';
import { item, pageOf, panelHarness } from './harness/panel-page.mjs';
import { healthyAnswers } from './harness/stand-in.mjs';
import { pictureBytes } from './harness/pictures.mjs';

const showPanel = panelHarness();

const picture = (id, width, height) =>
  item(id, '屏幕截图', {
    kind: 'image',
    source: 'Screenshot',
    sourceId: 'gnome-screenshot',
    image: { width, height, byteLength: 4_096 },
  });

/** Counts the page's object URLs: made and released. */
function watchObjectUrls() {
  const made = [];
  const released = [];
  const create = URL.createObjectURL.bind(URL);
  const revoke = URL.revokeObjectURL.bind(URL);
  URL.createObjectURL = (blob) => {
    const url = create(blob);
    made.push(url);
    return url;
  };
  URL.revokeObjectURL = (url) => {
    released.push(url);
    revoke(url);
  };
  window.__objectUrls = { made, released };
}

async function panelWith(items, extra = {}) {
  const answers = { ...healthyAnswers(), recognize_image: { error: '识别不可用' }, ...extra };
  answers.query_history = pageOf(items);
  answers.get_item = { cases: items.map((entry) => ({ match: { id: entry.id }, value: entry })) };
  answers.get_image ??= { bytes: pictureBytes(640, 360) };
  const opened = await showPanel(answers, { scale: 2 });
  const { page } = opened;
  await page.evaluate(watchObjectUrls);
  const detail = page.getByRole('dialog', { name: '内容详情' });
  const viewer = page.getByRole('dialog', { name: '图片查看' });
  const box = detail.locator('.image-content');
  const open = async (id) => {
    await page.locator(`#item-${id}`).focus();
    await page.keyboard.press(' ');
    await settle(page, 700);
    assert.equal(await detail.count(), 1);
  };
  const objectUrls = () => page.evaluate(() => window.__objectUrls);
  const focused = () =>
    page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent.trim());
  const percent = () => viewer.locator('.viewer-zoom').innerText();
  return { ...opened, detail, viewer, box, open, objectUrls, focused, percent };
}

test('the picture box in the detail: its height by the picture shape, and every answer of get_image', async () => {
  const heights = [
    // [width, height, the picture's height, the box's]
    [4000, 100, 60, 86],
    [100, 4000, 160, 186],
    [1280, 720, 159, 185],
    [0, 0, 160, 186],
  ];
  const png = pictureBytes(64, 48);
  const items = [...heights.map(([width, height], at) => picture(`h${at}`, width, height)), picture('p', 64, 48)];
  const { context, page, box, open, calls, answer, objectUrls } = await panelWith(items);
  const close = async () => {
    await page.keyboard.press('Escape');
    await settle(page, 500);
  };
  for (const [at, [width, height, pictureHeight, boxHeight]] of heights.entries()) {
    await open(`h${at}`);
    const seen = await box.evaluate((element) => ({
      box: element.getBoundingClientRect().height,
      max: getComputedStyle(element.querySelector('img')).maxHeight,
      classes: element.className,
    }));
    assert.deepEqual(seen, { box: boxHeight, max: `${pictureHeight}px`, classes: 'detail-content image-content image-zoomable' }, `${width} × ${height}`);
    await close();
  }

  const answers = [
    // [the answer of "get_image", what the box shows: the picture's width or the error]
    ['bytes', { bytes: png }, 64],
    ['an array of byte values', { value: png }, 64],
    ['a failure', { error: '图片不存在' }, '图片暂时无法读取'],
    ['bytes that are no picture', { bytes: [1, 2, 3, 4] }, '图片无法显示'],
    ['values that are no bytes', { value: [137, 80, 300] }, '图片无法显示'],
    ['a text', { value: 'iVBORw0KGgo=' }, '图片无法显示'],
  ];
  const naturalWidth = () => box.locator('img').evaluate((image) => image.decode().then(() => image.naturalWidth));
  for (const [what, reply, shows] of answers) {
    await answer('get_image', reply);
    const read = (await calls('get_image')).length;
    await open('p');
    if (typeof shows === 'number') {
      assert.equal(await naturalWidth(), shows, what);
    } else {
      // A picture the web view cannot decode fails on the browser's own time.
      await page.waitForFunction(() => document.querySelector('.image-content [role="status"] span') !== null, null, {
        timeout: 15_000,
      });
      assert.equal(await box.locator('[role="status"] span').innerText(), shows, what);
      // 重试 reads again, under a new key; this time the bytes are a picture, and the URL of bytes
      // that were none is released.
      const made = (await objectUrls()).made.slice();
      await answer('get_image', { bytes: png });
      await box.getByRole('button', { name: '重试' }).click();
      await settle(page);
      assert.equal((await calls('get_image')).length, read + 2, `${what}: 重试 reads again`);
      assert.equal(await naturalWidth(), 64, what);
      if (what === 'a failure') await page.screenshot({ path: join(screenshotDir(), 'image-retried.png') });
      await settle(page, 1040);
      const { released } = await objectUrls();
      if (what === 'bytes that are no picture') assert.ok(released.includes(made.at(-1)), `${what}: its URL is released`);
    }
    await close();
  }
  await context.close();
});

test('every object URL is released about a second after its view goes away: in the viewer and in the detail', async () => {
  const { context, page, detail, viewer, box, open, objectUrls } = await panelWith([picture('p', 640, 360)]);
  await open('p');
  await box.dblclick();
  await settle(page);
  assert.equal(await viewer.count(), 1);
  const [inDetail, inViewer] = (await objectUrls()).made;
  assert.equal((await objectUrls()).made.length, 2, 'the detail and the viewer each load the picture');
  await page.keyboard.press('Escape');
  await settle(page, 960);
  assert.deepEqual((await objectUrls()).released, [], 'still there while a picture may draw from it');
  await settle(page, 80);
  assert.deepEqual((await objectUrls()).released, [inViewer]);

  await page.keyboard.press('Escape');
  await settle(page, 1040);
  assert.equal(await detail.count(), 0);
  assert.deepEqual((await objectUrls()).released, [inViewer, inDetail], 'closing the detail releases its picture');
  await context.close();
});

test('the viewer opens on a double-click, Enter or Space on the picture, over the whole detail; Escape closes only it', async () => {
  const { context, page, detail, viewer, box, open, focused, percent, calls } = await panelWith([picture('p', 640, 360)], {
    hide_panel: { value: null },
  });
  await open('p');
  assert.equal(await box.getAttribute('role'), 'button');
  assert.equal(await box.getAttribute('aria-label'), '双击图片放大查看，或按 Enter 打开');
  assert.equal(await box.getAttribute('title'), '双击图片放大查看');
  const ways = [
    ['a double-click', () => box.dblclick()],
    ['Enter', () => box.press('Enter')],
    ['Space', () => box.press(' ')],
  ];
  for (const [way, how] of ways) {
    await box.focus();
    await how();
    await settle(page);
    assert.equal(await viewer.count(), 1, way);
    assert.equal(await focused(), '关闭图片查看', `${way}: the close button takes the focus`);
    const layer = await viewer.evaluate((element) => {
      const dialog = element.closest('dialog');
      const cover = element.getBoundingClientRect();
      const frame = dialog.getBoundingClientRect();
      // Beside the viewer all is inert but the toast's place in the header.
      const header = dialog.querySelector('.modal-header');
      const beside = [...dialog.children, ...header.children].filter((child) => ![element, header].includes(child));
      return {
        inDialog: element.parentElement === dialog,
        siblingsInert: beside.every((child) => child.inert === !child.matches('.toast-slot')),
        covers: cover.left === frame.left && cover.top === frame.top && cover.width === frame.width && cover.height === frame.height,
      };
    });
    assert.deepEqual(layer, { inDialog: true, siblingsInert: true, covers: true }, way);
    assert.equal(await percent(), '100%');
    assert.equal(await viewer.locator('.viewer-hint').innerText(), '100% 为适应窗口 · 滚轮缩放 · 按住图片拖动 · Esc 返回详情');

    await page.keyboard.press('Escape');
    await settle(page);
    assert.equal(await viewer.count(), 0, `${way}: Escape closes the viewer`);
    assert.equal(await detail.count(), 1, `${way}: and only the viewer`);
    assert.equal(await focused(), '双击图片放大查看，或按 Enter 打开', `${way}: the focus goes back to the picture`);
    assert.equal(await detail.evaluate((dialog) => [...dialog.children].some((child) => child.inert)), false);
  }
  assert.equal((await calls('hide_panel')).length, 0);
  await context.close();
});

test('the zoom by buttons, keys and slider within 100 to 800 %, and Tab kept among the viewer’s controls', async () => {
  const { context, page, viewer, box, open, focused, percent } = await panelWith([picture('p', 640, 360)]);
  await open('p');
  await box.dblclick();
  await settle(page);
  const zoomOut = viewer.getByRole('button', { name: '缩小图片' });
  const zoomIn = viewer.getByRole('button', { name: '放大图片' });
  const slider = viewer.getByRole('slider', { name: '图片缩放比例' });
  const state = async () => [await percent(), await slider.inputValue(), await zoomOut.isDisabled(), await zoomIn.isDisabled()];
  assert.deepEqual(await state(), ['100%', '100', true, false]);
  assert.equal(await viewer.locator('.viewer-zoom').getAttribute('aria-live'), 'polite');

  const steps = [
    // [keys pressed in the viewer, or a control used, and the zoom after]
    ['+ + +', '175%'],
    ['-', '150%'],
    ['0', '100%'],
    ['-', '100%'],
    ['=', '125%'],
    ['放大图片', '150%'],
    ['缩小图片', '125%'],
    ['适应窗口', '100%'],
  ];
  for (const [input, after] of steps) {
    if (input.includes(' ') || input.length === 1) {
      for (const key of input.split(' ')) await page.keyboard.press(key);
    } else {
      await viewer.getByRole('button', { name: input }).click();
    }
    await settle(page, 80);
    assert.equal(await percent(), after, input);
  }

  await slider.fill('800');
  await settle(page, 80);
  assert.deepEqual(await state(), ['800%', '800', false, true], 'the slider at 800 % disables 放大图片');
  await slider.fill('100');
  await settle(page, 80);

  // Tab and Shift+Tab go round the enabled controls (缩小图片 is disabled at 100 %).
  await viewer.getByRole('button', { name: '关闭图片查看' }).focus();
  const order = [];
  for (let press = 0; press < 4; press++) {
    await page.keyboard.press('Tab');
    order.push(await focused());
  }
  assert.deepEqual(order, ['图片缩放比例', '放大图片', '适应窗口', '关闭图片查看']);
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), '放大图片');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(), '图片缩放比例', 'Shift+Tab from the first goes to the last');

  // A zoom button that reaches its limit hands the focus to the other one.
  await zoomIn.click();
  await zoomOut.focus();
  await page.keyboard.press('Enter');
  await settle(page, 80);
  assert.deepEqual([await percent(), await focused()], ['100%', '放大图片']);
  await page.keyboard.press('Escape');
  await settle(page);
  assert.equal(await viewer.count(), 0, 'Escape still reaches the viewer');
  await context.close();
});

test('the fit never enlarges, the wheel zooms around the pointer, 100 % scrolls back, and a zoomed picture pans', async () => {
  const { context, page, viewer, box, open, percent } = await panelWith([picture('s', 100, 80), picture('b', 1600, 1200)], {
    get_image: {
      cases: [
        { match: { id: 's' }, bytes: pictureBytes(100, 80) },
        { match: { id: 'b' }, bytes: pictureBytes(1600, 1200) },
      ],
    },
  });
  const shown = () =>
    viewer.locator('.viewer-viewport').evaluate((viewport) => {
      const image = viewport.querySelector('img').getBoundingClientRect();
      return {
        image: { left: image.left, top: image.top, width: image.width, height: image.height },
        box: viewport.getBoundingClientRect().toJSON(),
        scroll: { left: viewport.scrollLeft, top: viewport.scrollTop },
        classes: viewport.className,
      };
    });
  const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 1, `${what}: ${actual} vs ${expected}`);

  await open('s');
  await box.dblclick();
  await settle(page);
  let seen = await shown();
  assert.deepEqual([seen.image.width, seen.image.height], [100, 80], 'a small picture keeps its size at 100 %');
  await page.keyboard.press('+');
  await page.keyboard.press('+');
  await page.keyboard.press('+');
  await page.keyboard.press('+');
  seen = await shown();
  assert.deepEqual([seen.image.width, seen.image.height], [200, 160], 'and doubles at 200 %');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await settle(page, 500);

  await open('b');
  await box.dblclick();
  await settle(page);
  seen = await shown();
  // Fitted into the viewport less its padding, by the viewport's outer size.
  const fitted = ({ box }) => 1600 * Math.min((box.width - 24) / 1600, (box.height - 24) / 1200);
  near(seen.image.width, fitted(seen), 'fitted width');
  near(seen.image.height, (fitted(seen) * 1200) / 1600, 'fitted height');
  assert.equal(seen.classes, 'viewer-viewport');

  // Zoomed in to 200 % around the centre, then the wheel near the viewport's lower right corner:
  // the point of the picture under the pointer stays under it.
  for (let press = 0; press < 4; press++) await page.keyboard.press('+');
  await settle(page, 40);
  seen = await shown();
  near(seen.image.width, fitted(seen) * 2, 'at 200 %');
  const viewport = await viewer.locator('.viewer-viewport').boundingBox();
  const pointer = { x: viewport.x + viewport.width - 40, y: viewport.y + viewport.height - 30 };
  await page.mouse.move(pointer.x, pointer.y);
  // The wheel's pixels as the page sees them (the device scale divides what the mouse sends).
  await page.evaluate(() => {
    window.__wheeled = 0;
    document.addEventListener('wheel', (event) => (window.__wheeled += event.deltaY), true);
  });
  for (const delta of [-120, -120, -240]) {
    const before = (await shown()).image;
    await page.mouse.wheel(0, delta);
    await settle(page, 40);
    seen = await shown();
    const ratio = seen.image.width / before.width;
    near(seen.image.left + (pointer.x - before.left) * ratio, pointer.x, `after ${delta}: the point's x`);
    near(seen.image.top + (pointer.y - before.top) * ratio, pointer.y, `after ${delta}: the point's y`);
  }
  const wheeled = await page.evaluate(() => window.__wheeled);
  assert.ok(wheeled < 0);
  assert.equal(await percent(), `${Math.round(2 * Math.exp(-0.002 * wheeled) * 100)}%`, 'zoom × e^(−0.002 × delta)');
  assert.equal(seen.classes, 'viewer-viewport can-pan');
  await page.screenshot({ path: join(screenshotDir(), 'viewer-zoomed.png') });

  // A press and drag pans the picture by the pointer's way.
  const start = seen.scroll;
  await page.mouse.move(pointer.x - 100, pointer.y - 60);
  await page.mouse.down();
  assert.equal((await shown()).classes, 'viewer-viewport can-pan panning');
  await page.mouse.move(pointer.x - 60, pointer.y - 40, { steps: 4 });
  await page.mouse.up();
  seen = await shown();
  assert.deepEqual(seen.scroll, { left: start.left - 40, top: start.top - 20 });
  assert.equal(seen.classes, 'viewer-viewport can-pan');

  // Down to 100 % by the wheel: back at the top left, no more panning.
  await page.mouse.wheel(0, 2000);
  await settle(page, 40);
  seen = await shown();
  assert.equal(await percent(), '100%');
  assert.deepEqual(seen.scroll, { left: 0, top: 0 });
  assert.equal(seen.classes, 'viewer-viewport');
  await page.mouse.down();
  await page.mouse.move(pointer.x - 140, pointer.y - 100, { steps: 4 });
  await page.mouse.up();
  assert.deepEqual((await shown()).scroll, { left: 0, top: 0 }, 'at 100 % a drag pans nothing');
  await context.close();
});

test('a click on the picture or the viewport at 100 % keeps the keys in the viewer: + zooms, Escape closes only the viewer', async () => {
  const { context, page, detail, viewer, box, open, percent, calls } = await panelWith([picture('p', 640, 360)], {
    hide_panel: { value: null },
  });
  await open('p');
  const inViewer = () => viewer.evaluate((layer) => layer.contains(document.activeElement));
  for (const [what, target] of [
    ['the picture', () => viewer.locator('.viewer-canvas img')],
    ['the empty viewport', () => viewer.locator('.viewer-viewport')],
    ['the hint', () => viewer.locator('.viewer-hint')],
  ]) {
    await box.dblclick();
    await settle(page);
    assert.equal(await percent(), '100%', what);
    await target().click({ position: { x: 2, y: 2 } });
    await settle(page, 80);
    assert.equal(await inViewer(), true, `${what}: the focus stays in the viewer`);
    await page.keyboard.press('+');
    await settle(page, 80);
    assert.equal(await percent(), '125%', `${what}: + still zooms`);
    await page.keyboard.press('Escape');
    await settle(page);
    assert.deepEqual([await viewer.count(), await detail.count()], [0, 1], `${what}: Escape closes the viewer only`);
  }
  assert.equal((await calls('hide_panel')).length, 0);
  await context.close();
});

test('over the viewer the toast stays live: its undo can be pressed and a new notice is announced', async () => {
  const items = [picture('p', 640, 360), picture('q', 320, 200)];
  const { context, page, viewer, box, open, calls, answer } = await panelWith(items, {
    delete_item: { value: null },
    undo_delete: { value: null },
  });
  await answer('query_history', pageOf(items.slice(0, 1)));
  await page.locator('#item-q').focus();
  await page.keyboard.press('Delete');
  await settle(page, 40);
  await page.keyboard.press('Enter');
  await settle(page, 200);
  await open('p');
  await box.dblclick();
  await settle(page);
  assert.equal(await viewer.count(), 1);
  const undo = page.getByRole('button', { name: '撤销', exact: true });
  assert.equal(await undo.evaluate((button) => button.closest('[inert]') === null), true, 'the toast is not inert under the viewer');
  await page.screenshot({ path: join(screenshotDir(), 'toast-viewer.png') });
  await undo.click();
  await settle(page);
  assert.deepEqual((await calls('undo_delete')).map((call) => call.text), ['{"id":"q"}']);
  assert.equal(await page.locator('.toast-text').evaluate((text) => text.closest('[inert]') === null), true, 'the next notice is announced');
  assert.equal(await viewer.count(), 1, 'the viewer stays open');
  assert.equal(await viewer.evaluate((layer) => layer.contains(document.activeElement)), true, 'the focus is back in the viewer');
  await page.keyboard.press('Escape');
  await settle(page);
  assert.deepEqual([await viewer.count(), await page.getByRole('dialog', { name: '内容详情' }).count()], [0, 1], 'Escape closes the viewer only');
  await context.close();
});
