// The devices page in the built page, under the page's clock, against the stand-in's cloud
// commands: the roster with its online marks and its announcements (names shown as text only),
// the poll (one read at a time, none while the panel is hidden), the sign-in form, connecting with
// a recovery key and showing it, a temporary grant, and failures. Screenshots of the page signed
// in with two devices and signed out.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';
import { screenshotDir, settle, settleUntil, START_TIME } from './harness/browser.mjs';
import { panelHarness } from './harness/panel-page.mjs';
import { healthyAnswers } from './harness/stand-in.mjs';
import { cloudStatus, device, deviceList, EMAIL, localDevice, PairingWorld, syncingStatus, withCloud } from './harness/cloud.mjs';

const showPanel = panelHarness();

async function openDevices(page) {
  await page.getByRole('button', { name: '设置', exact: true }).click();
  await settle(page, 200);
  await page.getByRole('menuitem', { name: '查看已连接设备' }).click();
  await settle(page, 800);
}

/** The panel with the devices page open; pairing is answered by a fresh pairing world. */
async function devicesPage(cloud, options = {}) {
  const world = new PairingWorld();
  const opened = await showPanel(withCloud(healthyAnswers(), cloud), { bound: world.bound, ...options });
  await openDevices(opened.page);
  return { ...opened, world };
}

const toast = (page) => page.locator('.toast-text').textContent();
const errorLine = (page) => page.locator('.cloud-error').textContent();

/** Each roster row as its name, system line and badges. */
const roster = (page) =>
  page.locator('.device-row').evaluateAll((rows) =>
    rows.map((row) => ({
      name: row.querySelector('.device-name').textContent,
      system: row.querySelector('.device-system').textContent,
      badges: [...row.querySelectorAll('.device-badges span')].map((badge) => badge.textContent),
    })),
  );

const badgesByName = async (page) => Object.fromEntries((await roster(page)).map((row) => [row.name, row.badges]));

test('signed in with two devices: the account, the switches, the roster with its systems and badges', async () => {
  const devices = [
    localDevice({ lastSeen: new Date(START_TIME.getTime() - 3_000).toISOString() }),
    device('dev-office', 'Office PC', { systemVersion: 'Windows 11 Pro 23H2' }),
  ];
  const { page, errors } = await devicesPage({ status: syncingStatus(), devices }, { scale: 2 });

  assert.equal(await page.locator('.account-address').textContent(), EMAIL);
  assert.equal(await page.locator('.account-sync').textContent(), '云同步已开启');
  assert.equal(await page.locator('.cloud-account .state-badge').textContent(), '已连接');
  assert.equal(await page.getByRole('switch', { name: '云同步' }).getAttribute('aria-checked'), 'true');
  assert.match(await page.locator('.switch-text small').first().textContent(), /^最近同步 · \d\d:\d\d$/);
  assert.equal(await page.locator('.device-summary').textContent(), '你的设备2 台云端连接设备');
  assert.deepEqual(await roster(page), [
    { name: 'lin-thinkpad', system: 'Debian GNU/Linux 12 (bookworm)', badges: ['本机', '已连接'] },
    { name: 'Office PC', system: 'Windows 11', badges: ['已连接'] },
  ]);
  assert.match(await page.locator('.device-row.remote .device-seen').textContent(), /^最近连接 · 2026\/03\/0[23] \d\d:\d\d$/);
  assert.deepEqual(
    await page.locator('.cloud-tools button').allTextContents(),
    ['下载历史内容', '立即同步', '恢复密钥', '扫码连接', '退出账号'],
  );
  await page.screenshot({ path: join(screenshotDir(), 'devices-page.png') });

  // The notes are in the dialog's tab order, after the last tool.
  await page.getByRole('button', { name: '退出账号' }).focus();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '同步说明');

  // The notes name this build's platform where the first share's data is chosen, and the
  // released environment is not a development one.
  await page.locator('.sync-notes summary').click();
  const notes = await page.locator('.sync-notes').textContent();
  assert.match(notes, /首次以 Linux 为准/);
  assert.doesNotMatch(notes, /Windows|开发环境/);
  assert.deepEqual(errors, []);
});

test('a device counts as online for 90 seconds after it was seen, and never while sync is off or the roster failed', async () => {
  const devices = [
    localDevice({ lastSeen: new Date(START_TIME.getTime() - 1_000).toISOString() }),
    device('dev-89', 'Seen 89 s ago', { seenAgoMs: 89_000 }),
    device('dev-90', 'Seen 90 s ago', { seenAgoMs: 90_000 }),
    device('dev-never', 'Never seen', { seenAgoMs: null }),
  ];
  const { page, answer, emit } = await devicesPage({ status: syncingStatus(), devices });
  const connected = (badges) => badges.at(-1);
  const marks = async () => Object.fromEntries(Object.entries(await badgesByName(page)).map(([name, b]) => [name, connected(b)]));
  assert.deepEqual(await marks(), { 'lin-thinkpad': '已连接', 'Seen 89 s ago': '已连接', 'Seen 90 s ago': '未连接', 'Never seen': '未连接' });
  assert.equal(await page.locator('.device-row', { hasText: 'Never seen' }).locator('.device-seen').textContent(), '已连接云同步');

  const allOff = { 'lin-thinkpad': '未连接', 'Seen 89 s ago': '未连接', 'Seen 90 s ago': '未连接', 'Never seen': '未连接' };
  for (const [what, change] of [
    ['a failed refresh', async () => answer('cloud_devices', deviceList(devices, { error: '云服务暂时不可用' }))],
    ['sync turned off', async () => answer('cloud_status', { value: syncingStatus({ enabled: false, connected: false }) })],
  ]) {
    await change();
    await emit('cloud_status_changed');
    await emit('connected_devices_changed');
    await settle(page, 300);
    assert.deepEqual(await marks(), allOff, what);
    await answer('cloud_devices', deviceList(devices));
    await answer('cloud_status', { value: syncingStatus() });
    await emit('cloud_status_changed');
    await emit('connected_devices_changed');
    await settle(page, 300);
  }
  await answer('cloud_devices', deviceList(devices, { error: '云服务暂时不可用' }));
  await emit('connected_devices_changed');
  await settle(page, 300);
  assert.equal(await page.locator('.roster-error').textContent(), '设备名册暂未更新：云服务暂时不可用');
});

test('a device that joins later is announced once by its name, as text; the first answer and this device never are', async () => {
  const office = device('dev-office', 'Office PC');
  const { page, answer, errors } = await devicesPage({ status: syncingStatus(), devices: [office] });
  assert.equal(await page.locator('.toast').count(), 0);

  const hostile = '<img src=x onerror="window.__injected=1">Pixel 8';
  // This device appears in the roster at the same time: it is not announced.
  await answer('cloud_devices', deviceList([localDevice(), office, device('dev-pixel', hostile, { deviceType: 'smartphone' })]));
  await settle(page, 2_100);
  assert.equal(await toast(page), `${hostile} 已连接`);
  assert.equal(await page.locator('.device-row', { hasText: 'Pixel 8' }).locator('.device-name').textContent(), hostile);
  assert.equal(await page.locator('.device-roster img, .toast img').count(), 0);

  // Later answers with the same devices announce nothing more.
  await settle(page, 2_600);
  await settle(page, 4_200);
  assert.equal(await page.locator('.toast').count(), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.deepEqual(errors, []);
});

test('the roster is read one at a time, and not while the panel is hidden', async () => {
  const { page, calls, answer, emit } = await devicesPage({ status: syncingStatus(), devices: [device('dev-office', 'Office PC')] });
  const reads = async () => (await calls('cloud_devices')).length;

  // A slow answer: the 2 s polls and an event meanwhile start no second read.
  await answer('cloud_devices', { ...deviceList([device('dev-office', 'Office PC')]), delayMs: 7_000 });
  await settle(page, 2_100);
  const slowStarted = await reads();
  await emit('connected_devices_changed');
  await settle(page, 5_000);
  assert.equal(await reads(), slowStarted);
  await settle(page, 2_200);
  assert.ok((await reads()) > slowStarted, 'polling goes on after the slow answer');

  await answer('cloud_devices', deviceList([device('dev-office', 'Office PC')]));
  await settle(page, 2_100);
  await emit('panel_hidden');
  await settle(page, 200);
  const hiddenAt = await reads();
  await settle(page, 10_000);
  assert.equal(await reads(), hiddenAt, 'no reads while hidden');
  await emit('panel_shown');
  await settle(page, 200);
  assert.ok((await reads()) > hiddenAt, 'shown again: read at once');
});

test('signing in: digits only in the code, the resend countdown, and the login', async () => {
  const { page, calls, answer, emit } = await devicesPage({ status: cloudStatus() });
  await page.screenshot({ path: join(screenshotDir(), 'devices-signed-out.png') });
  assert.equal(await page.locator('.device-summary').textContent(), '你的设备1 台本机设备');
  await page.getByRole('button', { name: '登录 / 注册' }).click();
  await settle(page, 100);
  assert.equal(await page.locator('#cloudFlowTitle').textContent(), '登录 / 注册');

  const send = page.getByRole('button', { name: '获取验证码' });
  const submit = page.getByRole('button', { name: '登录并继续' });
  assert.equal(await send.isDisabled(), true, 'no e-mail yet');
  await page.locator('#cloudEmail').fill(EMAIL);
  await send.click();
  await settle(page, 100);
  assert.deepEqual((await calls('cloud_send_code')).map((call) => call.args), [{ email: EMAIL }]);
  assert.equal(await toast(page), '验证码已发送，请查看邮箱');
  assert.equal(await page.locator('.send-code').textContent(), '60s 后重发');
  await settle(page, 1_000);
  assert.equal(await page.locator('.send-code').textContent(), '59s 后重发');
  assert.equal(await page.locator('.send-code').isDisabled(), true);

  const code = page.locator('#cloudCode');
  for (const [typed, shown, ready] of [
    ['12a3-4', '1234', false],
    ['１2 3 4 5', '2345', false],
    ['12345', '12345', false],
    ['123456', '123456', true],
    ['1234567', '123456', true],
  ]) {
    await code.fill('');
    await code.pressSequentially(typed);
    assert.equal(await code.inputValue(), shown, typed);
    assert.equal(await submit.isEnabled(), ready, typed);
  }
  await page.screenshot({ path: join(screenshotDir(), 'devices-login.png') });
  await answer('cloud_status', { value: cloudStatus({ email: EMAIL, state: '已登录，等待启用同步' }) });
  await submit.click();
  await emit('cloud_status_changed');
  await settle(page, 200);
  assert.deepEqual((await calls('cloud_login')).map((call) => call.args), [{ email: EMAIL, code: '123456' }]);
  assert.equal(await toast(page), '登录成功，可以开启云同步');
  assert.equal(await page.locator('.cloud-flow').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role')), 'switch', 'the signed-in page’s first control has the focus');
  assert.equal(await page.locator('.account-sync').textContent(), '云同步未开启');
  assert.equal(await page.getByRole('switch', { name: '自动接收' }).isDisabled(), true);
  assert.equal(await page.locator('.roster-note').textContent(), '开启云同步后，本机会加入设备名册。');
});

test('connecting with a recovery key needs the consent; a new key is shown and copied only natively', async () => {
  const signedIn = cloudStatus({ email: EMAIL, state: '已登录，等待启用同步' });
  const { page, calls, answer } = await devicesPage({ status: signedIn });
  await page.getByRole('switch', { name: '云同步' }).click();
  await settle(page, 100);
  assert.equal(await page.locator('#cloudFlowTitle').textContent(), '连接本机');
  assert.match(await page.locator('.consent').textContent(), /首次共享收藏与分组以 Linux 为准，/);
  const enable = page.getByRole('button', { name: '开启云同步' });
  assert.equal(await enable.isDisabled(), true);
  await page.locator('#recoveryKeyInput').fill('a-key-of-another-device');
  await page.locator('.consent input').check();
  await page.screenshot({ path: join(screenshotDir(), 'devices-connect.png') });

  // A refusal: its text on the error line and in the toast; the form stays.
  await answer('cloud_enable', { error: '恢复密钥不正确' });
  await enable.click();
  await settle(page, 200);
  assert.equal(await errorLine(page), '恢复密钥不正确');
  assert.equal(await toast(page), '恢复密钥不正确');

  const created = 'Qm9vdHN0cmFwLXJlY292ZXJ5LWtleS1vZi10aGUtZmlyc3Q';
  await answer('cloud_enable', { value: created });
  await page.locator('#recoveryKeyInput').fill('');
  await enable.click();
  await settle(page, 200);
  assert.deepEqual((await calls('cloud_enable')).map((call) => call.args), [
    { recoveryKey: 'a-key-of-another-device' },
    { recoveryKey: null },
  ]);
  assert.equal(await page.locator('#cloudFlowTitle').textContent(), '恢复密钥');
  assert.equal(await page.locator('#shownRecoveryKey').inputValue(), created);
  assert.equal(await errorLine(page), '');
  await page.screenshot({ path: join(screenshotDir(), 'devices-key.png') });

  // A copy from the field is the native copy, which marks the key as a secret for clipboard managers.
  await page.locator('#shownRecoveryKey').focus();
  const copiedByPage = await page.evaluate(() => {
    const event = new ClipboardEvent('copy', { bubbles: true, cancelable: true, clipboardData: new DataTransfer() });
    document.getElementById('shownRecoveryKey').dispatchEvent(event);
    return { prevented: event.defaultPrevented, data: event.clipboardData.getData('text/plain') };
  });
  assert.deepEqual(copiedByPage, { prevented: true, data: '' });
  await settle(page, 100);
  assert.equal((await calls('cloud_copy_recovery_key')).length, 1);
  assert.equal(await toast(page), '密钥已复制，请保存到密码管理器');

  await page.getByRole('button', { name: '返回设备' }).click();
  await settle(page, 100);
  assert.equal(await page.locator('#shownRecoveryKey').count(), 0);
});

test('once sync is on, the typed recovery key is gone from the page and from the form opened again', async () => {
  const signedIn = cloudStatus({ email: EMAIL, state: '已登录，等待启用同步' });
  const { page, calls, answer } = await devicesPage({ status: signedIn });
  const typed = 'VHlwZWQtcmVjb3Zlcnkta2V5LW9mLWFub3RoZXItZGVza3Q';
  await page.getByRole('switch', { name: '云同步' }).click();
  await settle(page, 100);
  await page.locator('#recoveryKeyInput').fill(typed);
  await page.locator('.consent input').check();
  await answer('cloud_enable', { value: null });
  await page.getByRole('button', { name: '开启云同步' }).click();
  await settle(page, 200);
  assert.deepEqual((await calls('cloud_enable')).map((call) => call.args), [{ recoveryKey: typed }]);
  assert.equal(await toast(page), '本机已连接云同步');
  assert.equal(await page.locator('#recoveryKeyInput').count(), 0);
  const onPage = () =>
    page.evaluate(
      (key) =>
        document.documentElement.outerHTML.includes(key) ||
        [...document.querySelectorAll('input, textarea')].some((field) => field.value.includes(key)),
      typed,
    );
  assert.equal(await onPage(), false);

  // The stand-in's status still says sync is off, so the switch opens the form again: empty.
  await page.getByRole('switch', { name: '云同步' }).click();
  await settle(page, 100);
  assert.equal(await page.locator('#cloudFlowTitle').textContent(), '连接本机');
  assert.equal(await page.locator('#recoveryKeyInput').inputValue(), '');
  assert.equal(await onPage(), false);
});

test('under a temporary grant: no pairing is prepared, no QR button, the badge, and sync resumes without the connect form', async () => {
  const until = START_TIME.getTime() + 20 * 3_600_000;
  const status = cloudStatus({ email: '临时授权连接', enabled: false, temporaryExpiresAt: until, state: '同步已关闭' });
  const local = localDevice({ temporaryExpiresAt: until });
  const { page, calls } = await devicesPage({ status, devices: [local], list: { local } });
  await settle(page, 16_000);
  assert.deepEqual(await calls('cloud_pair_context'), []);
  assert.equal(await page.locator('.cloud-account .temporary-badge').textContent(), '临时');
  assert.equal(await page.locator('.account-sync').textContent(), '临时云同步已连接');
  assert.equal(await page.getByRole('button', { name: '扫码连接' }).count(), 0);
  assert.deepEqual(await badgesByName(page), { 'lin-thinkpad': ['本机', '临时', '未连接'] });
  assert.match(await page.locator('.device-row .temporary-badge').getAttribute('title'), /^临时授权至 2026\/03\/0[23] \d\d:\d\d$/);
  assert.match(await page.locator('.devices-page').textContent(), /临时授权至 2026\/03\/0[23] \d\d:\d\d，到期断开云同步。/);

  await page.getByRole('switch', { name: '云同步' }).click();
  await settle(page, 200);
  assert.deepEqual((await calls('cloud_enable')).map((call) => call.args), [{ recoveryKey: null }]);
  assert.equal(await toast(page), '临时云同步已恢复');
  assert.equal(await page.locator('.cloud-flow').count(), 0);
});

test('the tools: their commands, texts and the history download in progress', async () => {
  const { page, calls, answer, emit } = await devicesPage({ status: syncingStatus(), devices: [localDevice()] });
  for (const [button, command, text] of [
    ['立即同步', 'cloud_sync_now', '已请求立即同步'],
    ['下载历史内容', 'cloud_download_history', '开始下载云端历史，不会改动系统剪贴板'],
  ]) {
    await page.getByRole('button', { name: button }).click();
    await settle(page, 200);
    assert.equal((await calls(command)).length, 1, command);
    assert.equal(await toast(page), text);
  }

  const syncLine = () => page.locator('.switch-text small').first().textContent();
  for (const [state, lastSuccess, shown] of [
    ['正在上传 1/3', null, '正在上传 1/3'],
    ['正在接收内容', null, '正在接收内容'],
    ['正在接收图片 1/2', null, '在同账号设备间同步复制内容'],
    ['已连接', null, '在同账号设备间同步复制内容'],
  ]) {
    await answer('cloud_status', { value: syncingStatus({ state, lastSuccess }) });
    await emit('cloud_status_changed');
    await settle(page, 100);
    assert.equal(await syncLine(), shown, state);
  }

  await answer('cloud_status', { value: syncingStatus({ historyDownloading: true, historyError: '网络连接失败' }) });
  await emit('cloud_status_changed');
  await settle(page, 200);
  assert.equal(await page.getByRole('button', { name: '正在下载历史…' }).isDisabled(), true);
  assert.equal(
    await page.getByRole('status').filter({ hasText: '正在下载历史内容' }).textContent(),
    '正在下载历史内容，完成后保留在本机；系统剪贴板不会被旧记录覆盖。',
  );
  assert.equal(await page.locator('.roster-error').textContent(), '历史下载暂未完成：网络连接失败，正在重试。');

  await page.getByRole('switch', { name: '自动接收' }).click();
  await settle(page, 200);
  assert.deepEqual((await calls('update_settings')).map((call) => call.args.settings.autoReceiveClipboard), [true]);
  assert.equal(await toast(page), '已开启自动接收');

  await page.getByRole('button', { name: '恢复密钥' }).click();
  await settle(page, 200);
  assert.equal(await toast(page), '恢复密钥已显示，请妥善保存');
  assert.equal(await page.locator('#shownRecoveryKey').inputValue(), 'ZmFrZS1yZWNvdmVyeS1rZXktZm9yLXRoZS1oYXJuZXNzIQ');
  await page.getByRole('button', { name: '返回设备' }).click();

  await answer('cloud_status', { value: cloudStatus() });
  await page.getByRole('button', { name: '退出账号' }).click();
  await settle(page, 200);
  assert.deepEqual((await calls('cloud_disable')).map((call) => call.args), [{ logout: true }]);
  assert.equal(await toast(page), '已退出账号');
  assert.equal(await page.getByRole('button', { name: '登录 / 注册' }).isEnabled(), true);
});

test('without a sync service the page says how to name one, offers no sign-in and prepares no pairing', async () => {
  const { page, calls, errors } = await devicesPage({ status: cloudStatus({ state: '未设置同步服务' }) });
  await settle(page, 16_000);
  const notice = page.getByRole('note');
  assert.equal(await notice.locator('h2').textContent(), '未设置同步服务');
  const text = await notice.textContent();
  assert.match(text, /云同步需要一个同步服务。这个版本没有内置同步服务/);
  assert.match(text, /同步服务可以自行部署，见项目说明中的自行部署指南（services\/sync\/README\.md）/);
  assert.match(text, /QUORVEL_SYNC_AUTH_URL 和 QUORVEL_SYNC_REST_URL 指向该服务/);
  assert.match(text, /QUORVEL_SYNC_CA/);
  assert.match(text, /QUORVEL_CLOUD_AUTH_URL 和 QUORVEL_CLOUD_REST_URL/);
  assert.doesNotMatch(text, /[“”]/, 'no quoted section name');
  assert.equal(await page.getByRole('button', { name: '登录 / 注册' }).count(), 0);
  assert.deepEqual(await calls('cloud_pair_context'), []);
  await page.screenshot({ path: join(screenshotDir(), 'devices-page-no-service.png') });

  // A session saved while a service was named: the notice stays, and there is nothing to pair with.
  const { page: signedIn } = await devicesPage({
    status: syncingStatus({ state: '未设置同步服务', connected: false }),
    devices: [localDevice()],
  });
  assert.equal(await signedIn.getByRole('note').locator('h2').textContent(), '未设置同步服务');
  assert.equal(await signedIn.getByRole('button', { name: '扫码连接' }).count(), 0);
  assert.equal(await signedIn.getByRole('button', { name: '下载历史内容' }).count(), 0);
  assert.deepEqual(errors, []);
});

test('a sync service that cannot be used says why, once, and offers nothing that needs it', async () => {
  const reason = '无法读取同步服务的证书文件：/etc/quorvel/ca.pem';
  const { page, calls, errors } = await devicesPage({
    status: syncingStatus({ state: '同步服务不可用', connected: false, lastError: reason }),
    devices: [localDevice()],
  });
  await settle(page, 16_000);
  const notice = page.getByRole('note');
  assert.equal(await notice.locator('h2').textContent(), '同步服务不可用');
  assert.equal(await notice.locator('.service-reason').textContent(), reason);
  assert.match(await notice.textContent(), /不会改用系统证书连接，云同步已停止/);
  assert.equal(await page.getByText(reason).count(), 1);
  for (const name of ['扫码连接', '下载历史内容']) assert.equal(await page.getByRole('button', { name }).count(), 0);
  assert.deepEqual(await calls('cloud_pair_context'), []);
  await page.screenshot({ path: join(screenshotDir(), 'devices-page-unusable-service.png') });

  const { page: signedOut } = await devicesPage({ status: cloudStatus({ state: '同步服务不可用', lastError: reason }) });
  assert.equal(await signedOut.getByRole('button', { name: '登录 / 注册' }).count(), 0);
  assert.deepEqual(errors, []);
});

test('while a pairing screen holds sync back the sync line says so', async () => {
  const { page } = await devicesPage({ status: syncingStatus({ state: '扫码配对中，同步已暂停', lastSuccess: null }) });
  assert.equal(await page.locator('.switch-text small').first().textContent(), '扫码配对中，同步已暂停');
});

test('outside the desktop shell the page reads nothing and cannot sign in', async () => {
  const { page, errors } = await showPanel(undefined);
  await openDevices(page);
  assert.equal(await page.getByRole('button', { name: '登录 / 注册' }).isDisabled(), true);
  assert.equal(await page.locator('.device-row').count(), 0);
  assert.equal(await errorLine(page), '');
  assert.deepEqual(errors, []);
});

/** The focused element by its id, else its accessible name or text; "body" when it fell there. */
const focusedName = (page) =>
  page.evaluate(() => {
    const element = document.activeElement;
    if (element === null || element === document.body) return 'body';
    return element.id || element.getAttribute('aria-label') || element.textContent.trim();
  });

test('every switch of the page’s view moves the focus to its first control, and Escape still closes the page', async () => {
  const signedOut = await devicesPage({ status: cloudStatus() });
  const dialog = signedOut.page.locator('dialog.modal');
  const click = async (page, name) => {
    await page.getByRole('button', { name, exact: true }).click();
    await settle(page, 200);
  };
  const steps = [
    // [the button pressed, the focused element after it]
    ['登录 / 注册', 'cloudEmail'],
    ['返回设备', '登录 / 注册'],
    ['登录 / 注册', 'cloudEmail'],
    ['扫码登录', '返回设备'],
    ['返回设备', '登录 / 注册'],
  ];
  for (const [pressed, focused] of steps) {
    await click(signedOut.page, pressed);
    // A QR code waits on its session, made in real time: the focus moves once it is shown.
    await settleUntil(signedOut.page, async () => (await focusedName(signedOut.page)) === focused, `the focus on ${focused} after ${pressed}`).catch(() => {});
    assert.equal(await focusedName(signedOut.page), focused, `after ${pressed}`);
  }
  await click(signedOut.page, '登录 / 注册');
  await signedOut.page.keyboard.press('Escape');
  await settle(signedOut.page, 500);
  assert.equal(await dialog.count(), 0, 'Escape closes the page from the sign-in form');
  await signedOut.context.close();

  const signedIn = await devicesPage({ status: cloudStatus({ email: EMAIL, state: '已登录，等待启用同步' }) });
  await signedIn.page.getByRole('switch', { name: '云同步' }).click();
  await settle(signedIn.page, 200);
  assert.equal(await focusedName(signedIn.page), 'recoveryKeyInput', 'the connect form');
  await click(signedIn.page, '返回设备');
  assert.equal(await signedIn.page.evaluate(() => document.activeElement.getAttribute('role')), 'switch', 'back on the sync switch');
  await signedIn.page.keyboard.press('Escape');
  await settle(signedIn.page, 500);
  assert.equal(await signedIn.page.locator('dialog.modal').count(), 0, 'Escape closes the page');
  await signedIn.context.close();
});

test('during a service outage the error is at the top of the page, in view, and the sync line claims no recent sync', async () => {
  const devices = [localDevice({ lastSeen: new Date(START_TIME.getTime() - 120_000).toISOString() }), device('dev-office', 'Office PC')];
  const outage = syncingStatus({ connected: false, state: '连接失败', lastError: '无法连接同步服务：连接被拒绝' });
  const { page } = await devicesPage({ status: outage, devices, list: { error: '无法连接同步服务：连接被拒绝' } }, { scale: 2 });
  await settle(page, 300);
  assert.equal(await errorLine(page), '无法连接同步服务：连接被拒绝');
  const placed = await page.locator('.cloud-error').evaluate((line) => {
    const body = line.closest('.modal-body').getBoundingClientRect();
    const box = line.getBoundingClientRect();
    const firstShown = [...line.parentElement.children].find((child) => child.getClientRects().length > 0);
    return { inView: box.top >= body.top && box.bottom <= body.bottom, first: firstShown === line };
  });
  assert.deepEqual(placed, { inView: true, first: true });
  assert.deepEqual(Object.values(await badgesByName(page)).map((badges) => badges.at(-1)), ['未连接', '未连接']);
  assert.equal(await page.locator('.cloud-account .state-badge').textContent(), '未连接');
  const syncLine = await page.locator('.switch-text small').first().textContent();
  assert.doesNotMatch(syncLine, /^最近同步/);
  assert.match(syncLine, /^未连接同步服务 · 上次同步 \d\d:\d\d$/);
  await page.screenshot({ path: join(screenshotDir(), 'devices-outage.png') });

  // The account header is no landmark of its own: the e-mail is its heading, with the sync state beside it.
  const tree = await page.locator('dialog.modal').ariaSnapshot();
  assert.doesNotMatch(tree, /region "云同步账号"/);
  assert.match(tree, new RegExp(`heading "${EMAIL.replace('.', '\\.')}"`));
});
