// The one dialog frame in the built page, under the page's clock: what assistive technology is
// told, the panel behind it made inert, the focus kept inside and given back, Escape and cancel,
// and the morph from the control that opened it and back, which lives as long as its animation.
// Also the panel's toast: inside a dialog it lies over none of the dialog's controls or error
// lines (the detail's action bar, the settings' save error, the devices page), and its text
// arrives in a live region that was there, empty, before it (inside the open dialog), so that a
// screen reader announces it. Screenshots of the detail and the settings with a toast.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';
import { screenshotDir, settle } from './harness/browser.mjs';
import { item, pageOf, panelHarness } from './harness/panel-page.mjs';
import { healthyAnswers } from './harness/stand-in.mjs';
import { syncingStatus, withCloud } from './harness/cloud.mjs';

const showPanel = panelHarness();

function answers() {
  const scripted = healthyAnswers();
  const items = [item('a', '会议纪要：周三下午三点'), item('b', 'git log --oneline'), item('c', '第三条')];
  scripted.query_history = pageOf(items);
  scripted.get_item = { cases: items.map((entry) => ({ match: { id: entry.id }, value: entry })) };
  scripted.activate_item = { value: '已发送粘贴请求' };
  scripted.hide_panel = { value: null };
  return scripted;
}

const focusedName = (page) =>
  page.evaluate(() => {
    const element = document.activeElement;
    return element?.getAttribute('aria-label') ?? element?.textContent?.trim() ?? null;
  });

test('each page opens in the dialog frame: modal, named by its heading, the panel inert, the focus inside and back', async () => {
  const { context, page, calls } = await showPanel(answers());
  const fromMenu = (name) => async () => {
    await page.getByRole('button', { name: '设置', exact: true }).click();
    await settle(page, 200);
    await page.getByRole('menuitem', { name }).click();
  };
  const cases = [
    // [opened from, how, its title, compact form, where the focus goes back after Escape, where it
    // is at opening: the close button, or the name input of a new group]
    ['the + button', () => page.getByRole('button', { name: '创建分组' }).click(), '创建分组', false, '创建分组', 'groupName'],
    ['the menu', fromMenu('查看已连接设备'), '已连接设备', false, '搜索剪贴板内容、应用或设备', '关闭'],
    ['the menu', fromMenu('设置'), '设置', false, '搜索剪贴板内容、应用或设备', '关闭'],
    ['the menu', fromMenu('清理普通历史'), '清理普通历史', true, '搜索剪贴板内容、应用或设备', '关闭'],
  ];
  for (const [, how, title, compact, back, opensOn] of cases) {
    await how();
    await settle(page, 700);
    const dialog = page.getByRole('dialog', { name: title });
    assert.equal(await dialog.count(), 1, title);
    const frame = await dialog.evaluate((element) => ({
      tag: element.tagName,
      classes: element.className,
      modal: element.getAttribute('aria-modal'),
      labelledBy: element.getAttribute('aria-labelledby'),
      heading: document.getElementById('modal-title')?.textContent,
      headingTag: document.getElementById('modal-title')?.tagName,
      siblingsInert: [...element.parentElement.children].filter((child) => child !== element).every((child) => child.inert),
      inPanel: element.parentElement.classList.contains('panel'),
    }));
    assert.deepEqual(
      frame,
      {
        tag: 'DIALOG',
        classes: compact ? 'modal preview compact-confirm' : 'modal preview',
        modal: 'true',
        labelledBy: 'modal-title',
        heading: title,
        headingTag: 'H1',
        siblingsInert: true,
        inPanel: true,
      },
      title,
    );
    assert.equal(
      await page.evaluate(() => document.activeElement.id || document.activeElement.getAttribute('aria-label')),
      opensOn,
      `${title}: where the focus is at opening`,
    );

    // The panel behind does nothing: a press on a row where the dialog leaves it uncovered, Ctrl+F.
    const row = await page.locator('#item-c').boundingBox();
    await page.mouse.click(row.x + 30, row.y + row.height / 2);
    await page.keyboard.press('Control+f');
    await settle(page);
    assert.equal((await calls('activate_item')).length, 0, `${title}: the rows are inert`);
    assert.equal(
      await page.evaluate(() => document.activeElement?.closest('dialog[open]') !== null),
      true,
      `${title}: Ctrl+F leaves the focus in the dialog`,
    );

    await page.keyboard.press('Escape');
    await settle(page, 500);
    assert.equal(await page.getByRole('dialog').count(), 0, `${title}: Escape closes it`);
    assert.equal(await page.locator('main.panel > [inert]').count(), 0, `${title}: nothing stays inert`);
    assert.equal(await focusedName(page), back, `${title}: the focus goes back`);
    assert.equal((await calls('hide_panel')).length, 0, `${title}: the Escape was the dialog's`);
  }
  await context.close();
});

test('Tab and Shift+Tab cycle through the displayed controls of the dialog; the cancel event closes it', async () => {
  const { context, page } = await showPanel(answers());
  await page.getByRole('button', { name: '创建分组' }).click();
  await settle(page, 700);
  // A body as the views give it: enabled, disabled and hidden controls.
  await page.locator('dialog .modal-body').evaluate((body) => {
    body.innerHTML = `
      <button type="button">第一</button>
      <button type="button" disabled>不可用</button>
      <input aria-label="名称">
      <div class="sub-page" style="display: none"><button type="button">隐藏的</button></div>
      <div tabindex="0" aria-label="区域">区域</div>`;
  });
  const order = [];
  for (let press = 0; press < 5; press++) {
    await page.keyboard.press('Tab');
    order.push(await focusedName(page));
  }
  assert.deepEqual(order, ['第一', '名称', '区域', '关闭', '第一'], 'Tab wraps from the last to the close button');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focusedName(page), '区域', 'Shift+Tab wraps from the first to the last');
  // The frame itself holds the focus after a press on the dialog's text: both keys go into the cycle.
  for (const [key, to] of [
    ['Shift+Tab', '区域'],
    ['Tab', '关闭'],
  ]) {
    await page.locator('#modal-title').click();
    assert.equal(await page.evaluate(() => document.activeElement.tagName), 'DIALOG');
    await page.keyboard.press(key);
    assert.equal(await focusedName(page), to, `${key} from the frame`);
  }

  await page.locator('dialog').evaluate((dialog) => dialog.dispatchEvent(new Event('cancel', { cancelable: true })));
  await settle(page, 500);
  assert.equal(await page.getByRole('dialog').count(), 0);
  await context.close();
});

test('a page from the menu grows out of its item and shrinks into the settings button; the shells live as long as their animation', async () => {
  const { context, page } = await showPanel(answers(), { scale: 2 });
  const shells = page.locator('.detail-morph');
  const opacity = () => page.locator('dialog.modal').evaluate((dialog) => getComputedStyle(dialog).opacity);
  await page.getByRole('button', { name: '设置', exact: true }).click();
  await settle(page, 200);
  const item = await page.getByRole('menuitem', { name: '设置' }).boundingBox();
  await page.getByRole('menuitem', { name: '设置' }).click();

  const start = await shells.evaluate((shell) => ({
    hidden: shell.getAttribute('aria-hidden'),
    inert: shell.inert,
    layers: [...shell.children].map((layer) => layer.classList.contains('morph-source') || layer.classList.contains('morph-destination')),
    rect: shell.getBoundingClientRect().toJSON(),
  }));
  assert.deepEqual([start.hidden, start.inert, start.layers], ['true', true, [true, true]]);
  assert.ok(Math.abs(start.rect.left - item.x) < 1 && Math.abs(start.rect.top - item.y) < 1, 'it starts on the menu item');
  assert.ok(Math.abs(start.rect.width - item.width) < 1, 'at the menu item size');
  assert.equal(await opacity(), '0', 'the dialog waits under its shell');
  await page.clock.runFor(300);
  await page.screenshot({ path: join(screenshotDir(), 'dialog-morph.png') });
  await page.clock.runFor(270);
  assert.equal(await shells.count(), 1, 'still growing');
  await settle(page, 80);
  assert.equal(await shells.count(), 0, 'gone with its animation');
  assert.equal(await opacity(), '1');
  await page.screenshot({ path: join(screenshotDir(), 'dialog-settings.png') });

  const button = await page.locator('#settings').boundingBox();
  await page.keyboard.press('Escape');
  assert.equal(await page.getByRole('dialog').count(), 0, 'the dialog itself closes at once');
  assert.equal(await shells.count(), 1);
  await page.clock.runFor(410);
  const end = await shells.evaluate((shell) => shell.getBoundingClientRect().toJSON());
  assert.ok(Math.abs(end.left - button.x) < 2 && Math.abs(end.top - button.y) < 2, `it ends on the settings button: ${JSON.stringify(end)}`);
  await settle(page, 40);
  assert.equal(await shells.count(), 0);

  // The clear-history confirm opens and closes without a morph or a fade.
  await page.getByRole('button', { name: '设置', exact: true }).click();
  await settle(page, 200);
  await page.getByRole('menuitem', { name: '清理普通历史' }).click();
  assert.equal(await shells.count(), 0);
  assert.equal(await opacity(), '1');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.motion-ghost').count(), 0, 'nothing fades out after it');
  await context.close();
});

test('with ?motion=reduce a page opens with a short fade instead of the morph', async () => {
  const { context, page } = await showPanel(answers(), { query: '?motion=reduce' });
  await page.getByRole('button', { name: '设置', exact: true }).click();
  await settle(page, 200);
  await page.getByRole('menuitem', { name: '设置' }).click();
  const opacity = () => page.locator('dialog.modal').evaluate((dialog) => Number(getComputedStyle(dialog).opacity));
  assert.equal(await page.locator('.detail-morph').count(), 0);
  assert.ok((await opacity()) < 1, 'it fades in');
  await page.clock.runFor(120);
  assert.equal(await opacity(), 1, 'within 0.1 s');
  await context.close();
});

test('a click on a dialog’s text or on the list’s empty part keeps the keys: Escape closes the dialog, then hides the panel', async () => {
  const { context, page, calls } = await showPanel(answers());
  const dialog = page.locator('dialog.modal');
  for (const [what, click] of [
    ['the heading', () => dialog.locator('#modal-title').click()],
    ['a note', () => dialog.locator('.settings-note').first().click()],
  ]) {
    await page.getByRole('button', { name: '设置', exact: true }).click();
    await settle(page, 200);
    await page.getByRole('menuitem', { name: '设置', exact: true }).click();
    await settle(page, 800);
    await click();
    await settle(page, 80);
    assert.equal(await dialog.evaluate((element) => element.contains(document.activeElement)), true, `${what}: the focus stays in the dialog`);
    await page.keyboard.press('Escape');
    await settle(page, 500);
    assert.equal(await dialog.count(), 0, `${what}: Escape closes the dialog`);
  }
  assert.equal((await calls('hide_panel')).length, 0);

  // Below the last row, where nothing takes the focus.
  const list = await page.locator('.list').boundingBox();
  await page.mouse.click(list.x + list.width / 2, list.y + list.height - 8);
  await settle(page, 80);
  assert.notEqual(await page.evaluate(() => document.activeElement === document.body), true, 'the focus is not on the body');
  await page.keyboard.press('Escape');
  await settle(page);
  assert.equal((await calls('hide_panel')).length, 1, 'Escape hides the panel');
  await context.close();
});

const noticeItems = [item('t', '会议纪要：周三下午三点'), item('l', 'https://example.com/docs', { kind: 'link', source: 'Firefox' })];

function noticeAnswers() {
  const scripted = withCloud(healthyAnswers(), { status: syncingStatus() });
  scripted.query_history = pageOf(noticeItems);
  scripted.get_item = { cases: noticeItems.map((entry) => ({ match: { id: entry.id }, value: entry })) };
  scripted.activate_item = { error: '剪贴板暂时被其他程序占用' };
  scripted.open_web_link = { error: '没有可以打开网页的浏览器' };
  scripted.update_settings = { error: '请输入有效的进程文件名，例如 chrome.exe' };
  scripted.clear_history = { error: '清理失败：数据库正被其他程序占用，请稍后重试' };
  return scripted;
}

async function openDetail(page, id) {
  await page.locator(`#item-${id}`).focus();
  await page.keyboard.press(' ');
  await settle(page, 700);
}

async function openFromMenu(page, name) {
  await page.getByRole('button', { name: '设置', exact: true }).click();
  await settle(page, 200);
  await page.getByRole('menuitem', { name }).click();
  await settle(page, 800);
}

/** Marks every live region the page has now, so that a later check knows which were there before. */
const markLiveRegions = (page) =>
  page.evaluate(() => {
    for (const region of document.querySelectorAll('[aria-live], [role="status"], [role="alert"]')) region.dataset.before = '';
  });

/** Where the toast's text is, for a screen reader: its live region, whether that was there before, and where. */
const toastRegion = (page) =>
  page.locator('.toast-text').evaluate((text) => {
    const region = text.closest('[aria-live], [role="status"], [role="alert"]');
    const dialog = document.querySelector('.panel dialog[open]');
    return {
      live: region?.getAttribute('aria-live') ?? null,
      before: region !== null && region.dataset.before === '',
      inOpenDialog: dialog === null ? null : dialog.contains(region),
      inert: region?.closest('[inert]') !== null,
    };
  });

/**
 * The visible controls and non-empty error lines that the toast's box overlaps, by their text; a
 * part scrolled out of its scroll area counts only where it is still shown.
 */
const coveredByToast = (page) =>
  page.evaluate(() => {
    const toast = document.querySelector('.toast').getBoundingClientRect();
    const shownBox = (element) => {
      let box = element.getBoundingClientRect();
      for (let up = element.parentElement; up !== null; up = up.parentElement) {
        if (getComputedStyle(up).overflow === 'visible') continue;
        const clip = up.getBoundingClientRect();
        box = {
          left: Math.max(box.left, clip.left),
          right: Math.min(box.right, clip.right),
          top: Math.max(box.top, clip.top),
          bottom: Math.min(box.bottom, clip.bottom),
        };
      }
      return box;
    };
    const overlaps = (box) =>
      box.left < box.right && box.top < box.bottom && box.left < toast.right && toast.left < box.right && box.top < toast.bottom && toast.top < box.bottom;
    const parts = document.querySelectorAll('button, input, select, textarea, [role="alert"], .field-error');
    return [...parts]
      // What is inert lies under the dialog, out of sight.
      .filter((part) => !part.closest('.toast, [inert]') && getComputedStyle(part).visibility === 'visible')
      .filter((part) => !part.matches('[role="alert"], .field-error') || part.textContent.trim() !== '')
      .filter((part) => overlaps(shownBox(part)))
      .map((part) => part.getAttribute('aria-label') || part.textContent.trim() || part.id || part.className);
  });

test('a toast in a dialog covers none of its controls or error lines, and its text comes in a live region there before it', async () => {
  const { context, page } = await showPanel(noticeAnswers(), { scale: 2 });
  const cases = [
    // [what, how the view is opened, what makes the toast, its text, a screenshot]
    ['前往链接 refused', () => openDetail(page, 'l'), () => page.getByRole('button', { name: '前往链接' }).click(), '没有可以打开网页的浏览器', 'toast-detail.png'],
    ['只复制 refused', () => openDetail(page, 't'), () => page.getByRole('button', { name: '只复制' }).click(), '剪贴板暂时被其他程序占用', null],
    ['粘贴纯文本 refused', () => openDetail(page, 't'), () => page.getByRole('button', { name: '粘贴纯文本' }).click(), '剪贴板暂时被其他程序占用', null],
    [
      'a refused save after a changed field',
      () => openFromMenu(page, '设置'),
      async () => {
        await page.locator('#excluded').fill('chrome');
        await page.getByRole('button', { name: '保存设置' }).click();
      },
      /^(排除应用已更改，点击保存设置生效|请输入有效的进程文件名，例如 chrome\.exe)$/,
      'toast-settings.png',
    ],
    ['立即同步', () => openFromMenu(page, '查看已连接设备'), () => page.getByRole('button', { name: '立即同步' }).click(), '已请求立即同步', null],
    // The narrow confirm, whose refusal has no other place than the toast.
    [
      'a refused clear',
      () => openFromMenu(page, '清理普通历史'),
      () => page.getByRole('button', { name: '确认清理' }).click(),
      '清理失败：数据库正被其他程序占用，请稍后重试',
      'toast-clear-refused.png',
    ],
  ];
  for (const [what, open, act, text, screenshot] of cases) {
    await open();
    await markLiveRegions(page);
    await act();
    await settle(page, 400);
    const shown = await page.locator('.toast-text').textContent();
    assert.match(shown, text instanceof RegExp ? text : new RegExp(`^${text}$`), what);
    assert.deepEqual(await toastRegion(page), { live: 'polite', before: true, inOpenDialog: true, inert: false }, what);
    assert.deepEqual(await coveredByToast(page), [], `${what}: nothing under the toast`);
    const width = await page.locator('.toast-text').evaluate((line) => ({ needs: line.scrollWidth, shown: line.clientWidth }));
    assert.ok(width.needs <= width.shown, `${what}: the text is shown whole (${width.needs} of ${width.shown} px)`);
    if (what === 'a refused save after a changed field') {
      const error = page.locator('.settings-form > .field-error');
      assert.equal(await error.textContent(), '请输入有效的进程文件名，例如 chrome.exe');
      const [line, bar] = [await error.boundingBox(), await page.locator('.save-bar').boundingBox()];
      assert.ok(line.y + line.height <= bar.y, 'the save error is clear of the save bar and its fade');
    }
    if (screenshot) await page.screenshot({ path: join(screenshotDir(), screenshot) });
    await page.keyboard.press('Escape');
    await settle(page, 2_600);
  }
  await context.close();
});

test('outside a dialog, for the same text again, and as a dialog closes, the toast’s text comes in the live region that was there before it', async () => {
  const scripted = noticeAnswers();
  scripted.activate_item = { value: '已发送粘贴请求' };
  scripted.clear_history = { value: { token: 'clear-1', count: 2, expiresAt: Date.parse('2026-03-02T09:05:00Z') } };
  const { context, page } = await showPanel(scripted);
  const search = page.getByRole('textbox', { name: '搜索剪贴板内容、应用或设备' });
  for (const round of ['first', 'again']) {
    await markLiveRegions(page);
    const before = await page.locator('.toast-text').evaluateAll((texts) => texts.map((text) => (text.dataset.round = 'old')));
    await search.press('Enter');
    await settle(page, 200);
    assert.equal(await page.locator('.toast-text').textContent(), '已发送粘贴请求', round);
    assert.deepEqual(await toastRegion(page), { live: 'polite', before: true, inOpenDialog: null, inert: false }, round);
    if (before.length > 0) {
      assert.equal(await page.locator('.toast-text').evaluate((text) => text.dataset.round), undefined, `${round}: a new text`);
    }
  }

  // The confirm closes and its notice comes in the same render: the panel's region outside the
  // dialog was there all along, not made anew with the text already in it.
  await settle(page, 2_600);
  await openFromMenu(page, '清理普通历史');
  await markLiveRegions(page);
  await page.getByRole('button', { name: '确认清理' }).click();
  await settle(page, 300);
  assert.equal(await page.getByRole('dialog').count(), 0);
  assert.equal(await page.locator('.toast-text').textContent(), '已清理 2 条记录，10 秒内可撤销');
  assert.deepEqual(await toastRegion(page), { live: 'polite', before: true, inOpenDialog: null, inert: false }, 'after the confirm');
  await context.close();
});
