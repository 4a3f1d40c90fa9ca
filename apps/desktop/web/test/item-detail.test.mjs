// The item detail in the built page, under the page's clock: its caption, facts and sizes (counted
// on the draft), what each of its buttons sends and when they wait, 前往链接 and the link check of
// the draft, an image's picture and its recognised text, and the one recognition that the card and
// the detail of one image share.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';
import { screenshotDir, settle } from './harness/browser.mjs';
import { item, pageOf, panelHarness } from './harness/panel-page.mjs';
import { pictureBytes } from './harness/pictures.mjs';
import { healthyAnswers } from './harness/stand-in.mjs';

const showPanel = panelHarness();

const DETAIL = '内容详情';

const picture = (id, width, height, extra = {}) =>
  item(id, '屏幕截图', {
    kind: 'image',
    source: 'Screenshot',
    sourceId: 'gnome-screenshot',
    image: { width, height, byteLength: 88_000 },
    ...extra,
  });

/** The panel with these items, each answered in full by "get_item". */
async function panelWith(items, extra = {}) {
  const answers = { ...healthyAnswers(), ...extra };
  answers.query_history = pageOf(items);
  answers.get_item ??= { cases: items.map((entry) => ({ match: { id: entry.id }, value: entry })) };
  answers.get_image ??= { bytes: pictureBytes(640, 360) };
  answers.activate_item ??= { value: '已复制' };
  answers.delete_item ??= { value: null };
  const opened = await showPanel(answers, { scale: 2 });
  const { page } = opened;
  const detail = page.getByRole('dialog', { name: DETAIL });
  /** Opens the item's detail from its row by Space, and lets its morph end. */
  const open = async (id) => {
    await page.locator(`#item-${id}`).focus();
    await page.keyboard.press(' ');
    await settle(page, 700);
    assert.equal(await detail.count(), 1, `the detail of ${id} opens`);
  };
  const close = async () => {
    await page.keyboard.press('Escape');
    await settle(page, 500);
  };
  const buttons = () => detail.locator('.modal-actions button').allInnerTexts();
  const draftBox = detail.getByRole('textbox', { name: '临时编辑本次复制内容' });
  const sent = async (command) => (await opened.calls(command)).map((call) => call.text);
  return { ...opened, detail, open, close, buttons, draftBox, sent };
}

test('a text, a rich text and a link: caption, facts and sizes on the draft; what 只复制, 粘贴纯文本 and 删除 send', async () => {
  const items = [
    item('a', '汉a', { source: '飞书', sourceId: 'feishu' }),
    item('b', 'Hello', { richFormats: ['HTML Format', 'Rich Text Format'], sourceId: '', device: 'iPad Air', favorite: true }),
    item('c', 'https://example.com/docs', { kind: 'link', source: 'Firefox', sourceId: 'firefox' }),
  ];
  const { context, page, detail, open, close, buttons, draftBox, sent, answer } = await panelWith(items);
  const cases = [
    // [id, caption, the four facts as shown, the size section's title and value, the buttons]
    ['a', ['纯文本', '未收藏'], ['这台电脑\nLinux', '飞书\nfeishu', '纯文本\n2 个字符'], ['内容大小', '4 字节 · UTF-8'], ['删除', '只复制', '粘贴纯文本']],
    ['b', ['富文本 / HTML · RTF', '已收藏'], ['iPad Air\niPadOS', 'Code\n无法识别进程', '富文本 / HTML · RTF\n5 个字符'], ['内容大小', '5 字节 · UTF-8'], ['删除', '只复制', '粘贴纯文本']],
    ['c', ['链接 / 纯文本', '未收藏'], ['这台电脑\nLinux', 'Firefox\nfirefox', '链接 / 纯文本\n24 个字符'], ['内容大小', '24 字节 · UTF-8'], ['删除', '前往链接', '只复制', '粘贴纯文本']],
  ];
  for (const [id, caption, [device, source, format], size, shownButtons] of cases) {
    await open(id);
    assert.deepEqual(await detail.locator('.detail-caption span').allInnerTexts(), caption, id);
    const [deviceFact, sourceFact, time, formatFact] = await detail.locator('.fact dd').allInnerTexts();
    assert.deepEqual([deviceFact, sourceFact, formatFact], [device, source, format], id);
    assert.match(time, /^2026\/3\/2 \d{2}:59:00$/, `${id}: the capture time as a local date and time`);
    assert.deepEqual(await detail.locator('.detail-section').allInnerTexts(), ['来源与内容信息', size[0]], id);
    assert.equal(await detail.locator('.detail-size').innerText(), size[1], id);
    assert.deepEqual(await buttons(), shownButtons, id);
    assert.equal(await draftBox.getAttribute('spellcheck'), 'false');
    assert.equal(await detail.locator('.content-hint').innerText(), '仅用于本次复制或粘贴 · 关闭后丢弃修改');
    if (id === 'b') {
      // Unedited, the draft is the item's own text: the native side then copies the rich formats.
      await detail.getByRole('button', { name: '只复制' }).click();
      await settle(page);
      assert.equal((await sent('activate_item')).at(-1), '{"id":"b","action":"copy","draft":"Hello"}');
    }
    await close();
  }

  // The facts and the size follow the draft; the buttons send it, and the dialog stays open.
  await open('a');
  await draftBox.fill('改过 🙂');
  assert.equal((await detail.locator('.fact dd').allInnerTexts())[3], '纯文本\n4 个字符');
  assert.equal(await detail.locator('.detail-size').innerText(), '11 字节 · UTF-8');
  await detail.getByRole('button', { name: '只复制' }).click();
  await settle(page);
  await detail.getByRole('button', { name: '粘贴纯文本' }).click();
  await settle(page);
  assert.deepEqual((await sent('activate_item')).slice(-2), [
    '{"id":"a","action":"copy","draft":"改过 🙂"}',
    '{"id":"a","action":"paste_plain","draft":"改过 🙂"}',
  ]);
  assert.equal(await detail.count(), 1, 'copy and paste leave the detail open');
  assert.equal(await draftBox.inputValue(), '改过 🙂');

  // While a panel action runs every button waits.
  await answer('activate_item', { value: '已复制', delayMs: 400 });
  await detail.getByRole('button', { name: '只复制' }).click();
  await settle(page, 80);
  const disabled = () => detail.locator('.modal-actions button').evaluateAll((list) => list.map((button) => button.disabled));
  assert.deepEqual(await disabled(), [true, true, true]);
  await settle(page, 400);
  assert.deepEqual(await disabled(), [false, false, false]);

  await detail.getByRole('button', { name: '删除' }).click();
  await settle(page, 500);
  assert.deepEqual((await sent('delete_item')).at(-1), '{"id":"a"}');
  assert.equal(await detail.count(), 0, 'delete closes the detail');
  assert.equal(await page.locator('.toast-text').textContent(), '已删除，可在 10 秒内撤销');
  await context.close();
});

test('a longer text: the look of the detail', async () => {
  const notes = item('n', '会议纪要：周三下午三点在 3 号会议室讨论发布计划\n1. 演示材料周二前发群里\n2. 发布说明由产品组确认', {
    source: '飞书',
    sourceId: 'feishu',
    richFormats: ['HTML Format'],
  });
  const { context, page, open } = await panelWith([notes]);
  await open('n');
  await page.screenshot({ path: join(screenshotDir(), 'detail-text.png') });
  await context.close();
});

test('加入分组 in the detail while groups exist: the item\'s groups ticked, a tick stored and the list read again; none without groups', async () => {
  const groups = [
    { id: 'group-a', name: '工作', createdAt: 1 },
    { id: 'group-b', name: '读书', createdAt: 2 },
  ];
  const notes = item('n', '会议纪要：周三下午三点', { source: '飞书', sourceId: 'feishu' });
  const boxes = (detail) =>
    detail.locator('fieldset label').evaluateAll((labels) =>
      labels.map((label) => `${label.textContent}:${label.querySelector('input').checked ? 'on' : 'off'}`),
    );
  {
    const { context, page, detail, open, sent } = await panelWith([notes], {
      list_groups: { value: groups },
      get_item_groups: { value: ['group-b'] },
      set_item_groups: { value: null },
    });
    await open('n');
    assert.equal(await detail.locator('fieldset legend').innerText(), '加入分组');
    assert.deepEqual(await boxes(detail), ['工作:off', '读书:on']);
    assert.deepEqual(await sent('get_item_groups'), ['{"id":"n"}']);
    const reads = (await sent('query_history')).length;
    await detail.getByRole('checkbox', { name: '工作' }).click();
    await settle(page, 300);
    assert.deepEqual(await sent('set_item_groups'), ['{"id":"n","groupIds":["group-b","group-a"]}']);
    assert.deepEqual(await boxes(detail), ['工作:on', '读书:on']);
    assert.ok((await sent('query_history')).length > reads, 'the list is read again after the change');
    await page.screenshot({ path: join(screenshotDir(), 'detail-groups.png') });
    await context.close();
  }
  {
    const { context, detail, open, sent } = await panelWith([notes]);
    await open('n');
    assert.equal(await detail.locator('.detail-caption').count(), 1, 'the detail is shown');
    assert.equal(await detail.locator('fieldset').count(), 0, 'no 加入分组 without groups');
    assert.deepEqual(await sent('get_item_groups'), []);
    await context.close();
  }
});

test('a link: 前往链接 opens the normalised draft, says 正在打开… meanwhile and shows a failure; a draft that is no link hides it', async () => {
  const link = item('l', 'https://Example.com/docs?q=1', { kind: 'link', source: 'Firefox', sourceId: 'firefox' });
  const { context, page, detail, open, buttons, draftBox, sent, answer } = await panelWith([link], {
    open_web_link: { value: null, delayMs: 300 },
  });
  await open('l');
  const go = detail.getByRole('button', { name: /前往链接|正在打开…/ });
  await go.click();
  await settle(page, 80);
  assert.equal(await go.innerText(), '正在打开…');
  assert.equal(await go.isDisabled(), true);
  await settle(page, 400);
  assert.equal(await go.innerText(), '前往链接');
  assert.deepEqual(await sent('open_web_link'), ['{"url":"https://example.com/docs?q=1"}']);

  await answer('open_web_link', { error: '没有可以打开网页的浏览器' });
  await go.click();
  await settle(page);
  assert.equal(await page.locator('.toast-text').textContent(), '没有可以打开网页的浏览器');
  assert.equal(await go.innerText(), '前往链接');
  assert.equal(await go.isEnabled(), true);

  const status = detail.locator('.detail-status');
  const cases = [
    // [the draft, the link 前往链接 opens, or null when it is hidden and the invalid line shows]
    ['  https://example.com/x  ', 'https://example.com/x'],
    ['https://example.com/x\n', null],
    ['ftp://example.com/file', null],
    ['去看看 example.com', null],
    ['https://example.com/y', 'https://example.com/y'],
  ];
  for (const [draft, opens] of cases) {
    await draftBox.fill(draft);
    if (opens === null) {
      assert.deepEqual(await buttons(), ['删除', '只复制', '粘贴纯文本'], JSON.stringify(draft));
      assert.equal(await status.innerText(), '链接无效，仅支持 http 或 https 网页');
      assert.equal(await status.getAttribute('role'), 'status');
      if (draft.startsWith('ftp')) await page.screenshot({ path: join(screenshotDir(), 'detail-link-invalid.png') });
    } else {
      assert.equal(await status.count(), 0, JSON.stringify(draft));
      await answer('open_web_link', { value: null });
      await go.click();
      await settle(page);
      assert.equal((await sent('open_web_link')).at(-1), JSON.stringify({ url: opens }));
    }
  }
  // The draft that is no link is still what 只复制 sends.
  await draftBox.fill('ftp://example.com/file');
  await detail.getByRole('button', { name: '只复制' }).click();
  await settle(page);
  assert.equal((await sent('activate_item')).at(-1), '{"id":"l","action":"copy","draft":"ftp://example.com/file"}');
  await context.close();
});

test('an image: the full picture, its size and bytes, 复制图片 and 粘贴图片 without a draft, 复制文字 once recognised', async () => {
  const recognised = { engineVersion: 2, text: '发票号 0042\n合计 ¥128.00', language: 'zh-Hans', recognizedAt: 1 };
  const { context, page, detail, open, buttons, sent, calls } = await panelWith([picture('p', 1280, 720)], {
    recognize_image: { value: recognised, delayMs: 300 },
    copy_ocr_text: { value: null },
  });
  await page.locator('#item-p').focus();
  await page.keyboard.press(' ');
  await settle(page, 80);
  const ocr = detail.getByRole('button', { name: /复制文字|识别中…/ });
  assert.equal(await ocr.innerText(), '识别中…', 'recognising from the moment the detail opens');
  assert.equal(await ocr.isDisabled(), true);
  await settle(page, 700);
  assert.equal(await ocr.innerText(), '复制文字');
  assert.deepEqual(await sent('get_image'), ['{"id":"p","thumbnail":false}']);
  assert.deepEqual(await sent('recognize_image'), ['{"id":"p","language":null,"force":false}']);
  assert.deepEqual(await detail.locator('.detail-caption span').allInnerTexts(), ['PNG 图片', '未收藏']);
  assert.equal(await detail.locator('img').getAttribute('alt'), '剪贴板图片，1280 × 720 px');
  assert.equal(await detail.locator('img').evaluate((image) => image.decode().then(() => image.naturalWidth)), 640);
  assert.equal((await detail.locator('.fact dd').allInnerTexts())[3], 'PNG 图片\n1280 × 720 px');
  assert.deepEqual(await detail.locator('.detail-section').allInnerTexts(), ['来源与内容信息', '图片尺寸与大小']);
  assert.equal(await detail.locator('.detail-size').innerText(), '1280 × 720 px · 85.9 KiB');
  assert.deepEqual(await buttons(), ['删除', '复制图片', '复制文字', '粘贴图片']);
  assert.equal(await detail.getByRole('textbox').count(), 0);
  await page.screenshot({ path: join(screenshotDir(), 'detail-image-ocr.png') });

  await ocr.click();
  await settle(page);
  assert.deepEqual(await sent('copy_ocr_text'), [JSON.stringify({ id: 'p', text: recognised.text })]);
  assert.equal((await calls('recognize_image')).length, 1, 'the text this view recognised is copied as it is');
  assert.equal(await page.locator('.toast-text').textContent(), '已复制文字');

  await detail.getByRole('button', { name: '复制图片' }).click();
  await settle(page);
  await detail.getByRole('button', { name: '粘贴图片' }).click();
  await settle(page);
  assert.deepEqual((await sent('activate_item')).slice(-2), [
    '{"id":"p","action":"copy","draft":null}',
    '{"id":"p","action":"paste","draft":null}',
  ]);
  await context.close();
});

test('an image whose recognition failed, or found nothing: 复制文字 forces a new one, a blank text never reaches the clipboard', async () => {
  const cases = [
    // [the first answer, the second, the recognitions' force flags, what is copied, the toast]
    [{ error: 'OCR 任务锁不可用' }, { value: { engineVersion: 2, text: '第二次', language: 'zh-Hans', recognizedAt: 2 } }, [false, true], ['第二次'], '已复制文字'],
    [{ value: { engineVersion: 2, text: ' \n ', language: 'zh-Hans', recognizedAt: 1 } }, null, [false], [], '未识别到文字，可尝试切换识别语言或使用更清晰的图片'],
  ];
  for (const [first, second, forces, copied, toast] of cases) {
    const { context, page, detail, open, calls, sent, answer } = await panelWith([picture('p', 800, 600)], {
      recognize_image: first,
      copy_ocr_text: { value: null },
    });
    await open('p');
    if (second) await answer('recognize_image', second);
    await detail.getByRole('button', { name: '复制文字' }).click();
    await settle(page);
    assert.deepEqual((await calls('recognize_image')).map((call) => call.args.force), forces);
    assert.deepEqual((await calls('copy_ocr_text')).map((call) => call.args.text), copied);
    assert.equal(await page.locator('.toast-text').textContent(), toast);
    assert.deepEqual(await sent('activate_item'), []);
    await context.close();
  }
});

test('the card and then the detail of one image send one recognition between them', async () => {
  const recognised = { engineVersion: 2, text: '共享的识别', language: 'zh-Hans', recognizedAt: 1 };
  const { context, page, detail, calls, sent } = await panelWith([item('t', '一段文字'), picture('p', 1280, 720)], {
    recognize_image: { value: recognised, delayMs: 2000 },
    copy_ocr_text: { value: null },
  });
  const box = await page.locator('#item-p').boundingBox();
  await page.mouse.move(box.x + box.width - 20, box.y + box.height / 2);
  await settle(page, 480);
  const card = page.locator('.hover-card:not(.motion-ghost)');
  assert.equal(await card.count(), 1);
  await card.getByRole('button', { name: '展开详情' }).click();
  await settle(page, 700);
  assert.equal(await detail.count(), 1);
  assert.equal(await card.count(), 0);
  assert.deepEqual(await sent('recognize_image'), ['{"id":"p","language":null,"force":false}'], 'one request while both asked');
  const ocr = detail.getByRole('button', { name: /复制文字|识别中…/ });
  assert.equal(await ocr.innerText(), '识别中…');
  await settle(page, 2000);
  await ocr.click();
  await settle(page);
  assert.equal((await calls('recognize_image')).length, 1);
  assert.deepEqual((await calls('copy_ocr_text')).map((call) => call.args.text), ['共享的识别']);
  await context.close();
});
