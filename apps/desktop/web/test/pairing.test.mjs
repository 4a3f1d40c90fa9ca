// QR pairing in the built page: the devices page's prepared session, the QR code read back from
// its image, every request checked by the stand-in's pairing service (signature under the key the
// page registered, one use per nonce), and the phone played in Node on WebCrypto: the desktop as
// the source (its key sealed for the phone, re-sent unchanged), as the target of a temporary grant
// (the phone's key opened, checked against the vault and installed), a wrong proof, a late answer,
// the expiry with its refresh, choosing the source, and closing. Also the session cache's rules,
// bundled from its source and run in Node. A screenshot of the QR view.
import assert from 'node:assert/strict';
import { createECDH, createHash } from 'node:crypto';
import { join } from 'node:path';
import { test } from 'node:test';
import { build } from 'esbuild';
import jsQR from 'jsqr';
import { PNG } from 'pngjs';
import { screenshotDir, settle, settleUntil } from './harness/browser.mjs';
import { panelHarness } from './harness/panel-page.mjs';
import { healthyAnswers } from './harness/stand-in.mjs';
import {
  b64u,
  cloudStatus,
  decisionOf,
  ENVIRONMENT,
  localDevice,
  PairingWorld,
  syncingStatus,
  withCloud,
} from './harness/cloud.mjs';

const showPanel = panelHarness();

/** The devices page open, with a pairing prepared by `world`. */
async function devicesPage(world, status, change = (answers) => answers, { prepared = true } = {}) {
  const opened = await showPanel(change(withCloud(healthyAnswers(), { status, devices: [localDevice()] })), {
    bound: world.bound,
    scale: 2,
  });
  await opened.page.getByRole('button', { name: '设置', exact: true }).click();
  await settle(opened.page, 200);
  await opened.page.getByRole('menuitem', { name: '查看已连接设备' }).click();
  await settle(opened.page, 800);
  // Prepared as soon as the page has the status (not for a signed-out page's world without context).
  if (prepared) await settleUntil(opened.page, async () => world.pairings.size > 0, 'a prepared pairing');
  return opened;
}

const until = (page, what, check) => settleUntil(page, check, what);
const textOf = async (page, selector) =>
  (await page.locator(selector).count()) > 0 ? page.locator(selector).first().textContent() : null;
/** Runs the page until `selector` shows `text`. */
const shows = (page, selector, text) => until(page, `${selector} shows ${text}`, async () => (await textOf(page, selector)) === text);
const toastShows = (page, text) => shows(page, '.toast-text', text);

/** The text of the QR code in the view, read from its image. */
async function qrText(page) {
  await until(page, 'the QR image', async () => (await page.locator('.qr-image').count()) > 0);
  const src = await page.locator('.qr-image').getAttribute('src');
  assert.match(src, /^data:image\/png;base64,/);
  const png = PNG.sync.read(Buffer.from(src.slice(src.indexOf(',') + 1), 'base64'));
  assert.deepEqual([png.width, png.height], [216, 216]);
  const code = jsQR(new Uint8ClampedArray(png.data), png.width, png.height);
  assert.ok(code, 'the image holds a QR code');
  return code.data;
}

const toast = (page) => page.locator('.toast-text').textContent();
const sent = (world, path) => world.requests.filter((request) => request.path === path);

test('the desktop as the source: the QR code, confirming before the proof, the sealed key re-sent unchanged', async () => {
  const world = new PairingWorld();
  const { page, calls, errors } = await devicesPage(world, syncingStatus());
  assert.equal(sent(world, '/pair/create').length, 1);
  const pairing = world.last;

  await until(page, 'the pairing ready', async () => world.last.state.revision === 1);
  await settle(page, 200);
  await page.getByRole('button', { name: '扫码连接' }).click();
  await settle(page, 40);
  assert.equal(await page.locator('.qr-waiting').count(), 0, 'a prepared session shows without the placeholder');
  const text = await qrText(page);
  const qr = JSON.parse(text);
  assert.deepEqual(Object.keys(qr), ['v', 'environment', 'pairId', 'desktopPublicKey', 'bootstrap', 'expiresAt']);
  assert.deepEqual(
    { ...qr, bootstrap: undefined },
    {
      v: 2,
      environment: ENVIRONMENT,
      pairId: pairing.body.id,
      desktopPublicKey: pairing.body.publicKey,
      bootstrap: undefined,
      expiresAt: sent(world, '/pair/create')[0].time + 300_000,
    },
  );
  assert.match(await page.locator('.pairing-status').textContent(), /^请用 iPhone 扫码 · (300|299) 秒后失效$/);
  await until(page, 'the activity', async () => (await calls('cloud_pair_activity')).length > 0);
  assert.deepEqual((await calls('cloud_pair_activity')).map((call) => call.args), [{ active: true }]);
  await page.screenshot({ path: join(screenshotDir(), 'pairing-qr.png') });

  await world.join(text, decisionOf('permanent-key', 'desktop'));
  await shows(page, '.pairing-direction', '由此电脑向 iPhone 授权 · 同账号密钥认证');
  await page.getByRole('button', { name: '确认授权与连接' }).click();
  await shows(page, '.pairing-confirm button', '已确认，正在连接…');
  const polled = sent(world, '/pair/state').length;
  await until(page, 'two more polls', async () => sent(world, '/pair/state').length >= polled + 2);
  assert.deepEqual(sent(world, '/pair/confirm'), [], 'nothing confirmed before the phone proves the transcript');

  await world.hello(pairing);
  await until(page, 'the confirmation', async () => pairing.state.confirmations.desktop === true);
  assert.equal(sent(world, '/pair/confirm').length, 1);

  // The first two hand-overs fail (told once); the next poll sends the very same envelope.
  world.failNext('/pair/key', '网络连接失败', 2);
  world.confirm(pairing);
  await shows(page, '.pairing-error', '网络连接失败');
  assert.equal(await toast(page), '网络连接失败');
  await toastShows(page, '密钥认证成功');
  const keys = sent(world, '/pair/key').map((request) => JSON.parse(request.raw).envelope);
  assert.equal(keys.length, 3);
  for (const again of keys.slice(1)) assert.deepEqual(again, keys[0]);
  assert.deepEqual([...(await world.openDesktopEnvelope(pairing))], [...world.recoveryKey]);
  assert.equal(await page.locator('.pairing-panel').count(), 0);
  assert.deepEqual((await calls('cloud_pair_activity')).map((call) => call.args), [{ active: true }, { active: false }]);
  assert.deepEqual(sent(world, '/pair/cancel'), [], 'a consumed pairing is not cancelled');
  assert.deepEqual(world.refusals, []);
  assert.deepEqual(errors, []);
});

/** Opens the QR view of a signed-out page: "登录 / 注册", then "扫码登录". */
async function signInByQr(page) {
  await page.getByRole('button', { name: '登录 / 注册' }).click();
  await page.getByRole('button', { name: '扫码登录' }).click();
  return qrText(page);
}

/** Opens the QR view of a signed-in page. */
async function openQr(page) {
  await page.getByRole('button', { name: '扫码连接' }).click();
  return qrText(page);
}

/** The phone joins, proves the transcript and confirms; then the user confirms on the desktop. */
async function bothConfirm(page, world, decision) {
  const pairing = world.last;
  await world.join(await qrText(page), decision);
  await world.hello(pairing);
  world.confirm(pairing);
  await until(page, 'the confirm button', async () => (await page.getByRole('button', { name: '确认授权与连接' }).count()) > 0);
  await page.getByRole('button', { name: '确认授权与连接' }).click();
  await until(page, 'the confirmation', async () => pairing.state.confirmations.desktop === true);
  return pairing;
}

test('the desktop as the target of a temporary grant: the phone key opened, checked and installed', async () => {
  const world = new PairingWorld({ ownerId: null, hasKey: false });
  const { page, calls } = await devicesPage(world, cloudStatus());
  await signInByQr(page);
  const pairing = world.last;
  assert.equal(pairing.body.ownerId, null);
  await bothConfirm(page, world, decisionOf('temporary', 'phone'));
  assert.equal(await page.locator('.pairing-direction').textContent(), '由 iPhone 向此电脑授权 · 24 小时，到期断开云同步');
  assert.equal(sent(world, '/pair/confirm').length, 1);

  const key = crypto.getRandomValues(new Uint8Array(32));
  await world.sealForDesktop(pairing, key);
  await toastShows(page, '已完成临时授权，有效期 24 小时');
  assert.equal(sent(world, '/pair/finish').length, 1);
  const [install] = await calls('cloud_pair_install');
  assert.deepEqual(Object.keys(install.args), ['id', 'key', 'token', 'signingSecret']);
  assert.equal(install.args.id, pairing.body.id);
  assert.equal(install.args.key, b64u(key));
  assert.equal(createHash('sha256').update(install.args.token).digest('hex'), pairing.body.tokenHash);
  // The signing secret is the scalar behind the registered signing key and the request key.
  const d = Buffer.from(install.args.signingSecret, 'base64url');
  const ecdh = createECDH('prime256v1');
  ecdh.setPrivateKey(d);
  assert.equal(ecdh.getPublicKey().toString('base64url'), pairing.body.signingKey);
  const rpcKey = createHash('sha256')
    .update(Buffer.concat([Buffer.from('quorvel-grant-rpc-key-v002'), Buffer.from([0]), d]))
    .digest('base64url');
  assert.equal(sent(world, '/pair/create')[0].requestKey, rpcKey);
  assert.ok(world.requests.every((request) => (request.path === '/pair/create') === (request.requestKey !== null)));
  assert.deepEqual(world.refusals, []);
});

test('a key that does not open the vault check is refused and nothing is installed', async () => {
  const world = new PairingWorld({ ownerId: null, hasKey: false });
  const { page, calls } = await devicesPage(world, cloudStatus());
  await signInByQr(page);
  const pairing = await bothConfirm(page, world, decisionOf('permanent-key', 'phone'));
  await world.sealForDesktop(pairing, crypto.getRandomValues(new Uint8Array(32)), {
    vaultKey: crypto.getRandomValues(new Uint8Array(32)),
  });
  await shows(page, '.pairing-error', '恢复密钥校验失败');
  assert.equal(await toast(page), '恢复密钥校验失败');
  assert.deepEqual(sent(world, '/pair/finish'), []);
  assert.deepEqual(await calls('cloud_pair_install'), []);
});

test('a wrong proof of the phone is refused; a late answer never rolls the state back', async () => {
  const world = new PairingWorld();
  const { page, calls } = await devicesPage(world, syncingStatus());
  const text = await openQr(page);
  const pairing = world.last;
  const pending = structuredClone(pairing.state);
  await world.join(text, decisionOf('permanent-key', 'desktop'));
  await until(page, 'the confirm line', async () => (await page.locator('.pairing-confirm').count()) > 0);

  // An answer older than the state shown is ignored; one without revision counts as 0.
  for (const late of [pending, { ...pending, revision: undefined }]) {
    world.answerNext('/pair/state', late);
    await until(page, 'the late answer taken', async () => !world.overrides.has('/pair/state'));
    await settle(page, 200);
    assert.equal(await page.locator('.pairing-confirm').count(), 1);
  }

  await world.hello(pairing, { wrong: true });
  await settle(page, 600);
  await page.getByRole('button', { name: '确认授权与连接' }).click();
  await shows(page, '.pairing-error', '手机配对校验未通过，请重新扫码');
  assert.equal(await toast(page), '手机配对校验未通过，请重新扫码');
  await settle(page, 600);
  assert.deepEqual(sent(world, '/pair/confirm'), []);

  // Leaving the view cancels the pending pairing and withdraws the activity.
  await page.getByRole('button', { name: '返回设备' }).click();
  await until(page, 'the cancel', async () => pairing.state.state === 'cancelled');
  await until(page, 'the activity withdrawn', async () => (await calls('cloud_pair_activity')).length === 2);
  assert.deepEqual((await calls('cloud_pair_activity')).map((call) => call.args), [{ active: true }, { active: false }]);
});

test('choosing the source: the phone chosen, the choice confirmed again', async () => {
  const world = new PairingWorld();
  const { page } = await devicesPage(world, syncingStatus());
  const text = await openQr(page);
  const pairing = world.last;
  await world.join(text, { ...decisionOf('choose-source', 'desktop'), source: null, target: null });
  await shows(page, '.pairing-choice p', '选择提供云端数据的设备：');
  await page.getByRole('button', { name: '使用 iPhone 的账号' }).click();
  await shows(page, '.pairing-confirm button', '确认授权与连接');
  assert.deepEqual(JSON.parse(sent(world, '/pair/select')[0].raw), { id: pairing.body.id, side: 'desktop', source: 'phone' });
  assert.equal(await page.locator('.pairing-choice').count(), 0);
  assert.equal(await page.locator('.pairing-direction').textContent(), '由 iPhone 向此电脑授权 · 24 小时，到期断开云同步');
});

test('at the expiry one last poll runs, then polling stops and the refresh makes a new code', async () => {
  const world = new PairingWorld();
  const { page } = await devicesPage(world, syncingStatus());
  const first = world.last;
  await world.join(await openQr(page), decisionOf('permanent-key', 'desktop'));
  await until(page, 'the confirm line', async () => (await page.locator('.pairing-confirm').count()) > 0);

  await page.clock.fastForward(300_000 - 1_000);
  await settle(page, 400);
  await page.clock.fastForward(1_000);
  await shows(page, '.pairing-status', '二维码已过期');
  const polls = () => sent(world, '/pair/state').length;
  const quiet = async () => {
    const before = polls();
    await settle(page, 3_000);
    return polls() === before;
  };
  await until(page, 'polling stopped', quiet);
  await page.screenshot({ path: join(screenshotDir(), 'pairing-expired.png') });
  assert.equal(await page.locator('.pairing-error').textContent(), '', 'a failure after the expiry is not shown');
  assert.equal(await quiet(), true, 'no polls after the last one');
  assert.equal(await page.getByRole('button', { name: '确认授权与连接' }).isDisabled(), true);

  await page.getByRole('button', { name: '刷新二维码' }).click();
  await until(page, 'a new pairing', async () => world.last !== first);
  assert.equal(JSON.parse(await qrText(page)).pairId, world.last.body.id);
});

test('the countdown moves second by second to the expiry; a prepared code with 90 s left is never shown', async () => {
  const world = new PairingWorld();
  const { page } = await devicesPage(world, syncingStatus());
  const first = world.last;
  // The page stays open until the prepared code has 90 s left; the code then shown is a new one.
  await page.clock.fastForward(300_000 - 90_000);
  await settle(page, 200);
  await openQr(page);
  assert.notEqual(world.last, first, 'a new pairing was made for the view');
  const seconds = async () => {
    const text = await textOf(page, '.pairing-status');
    const match = /^请用 iPhone 扫码 · (\d+) 秒后失效$/.exec(text ?? '');
    return match ? Number(match[1]) : text;
  };
  // Waits in real time, the page's clock standing still, for the view to show `wanted`.
  const showsSeconds = async (wanted) => {
    const until = Date.now() + 20_000;
    let shown = await seconds();
    while (shown !== wanted && Date.now() < until) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      shown = await seconds();
    }
    return shown;
  };
  await until(page, 'the countdown', async () => typeof (await seconds()) === 'number');
  const start = await seconds();
  assert.ok(start > 90 && start <= 300, `a fresh code: ${start} s left`);
  // The page's clock stands still between steps: each second takes one off, none is skipped,
  // down to the last.
  for (let step = 1; step < start; step += 1) {
    await page.clock.runFor(1_000);
    assert.equal(await showsSeconds(start - step), start - step);
  }
  await page.clock.runFor(1_000);
  await shows(page, '.pairing-status', '二维码已过期');
  assert.equal(await page.getByRole('button', { name: '刷新二维码' }).count(), 1);
});

test('a pairing consumed at the last moment still completes after the expiry', async () => {
  const world = new PairingWorld();
  const { page } = await devicesPage(world, syncingStatus());
  const pairing = world.last;
  await world.join(await openQr(page), decisionOf('noop'));
  pairing.state.state = 'consumed';
  await page.clock.fastForward(300_000);
  await toastShows(page, '两台设备均已认证，无需重复操作');
});

test('a session still on its way: the view waits for it; one that failed shows its text and can be made again', async () => {
  const world = new PairingWorld();
  const slow = (answers) => ({ ...answers, cloud_pair_context: { bound: true, delayMs: 3_000 } });
  const { page, answer } = await devicesPage(world, syncingStatus(), slow, { prepared: false });
  await page.getByRole('button', { name: '扫码连接' }).click();
  await settle(page, 200);
  assert.equal(await page.locator('.qr-waiting [role="status"]').textContent(), '正在生成二维码…');
  assert.equal(await page.getByRole('button', { name: '返回设备' }).isEnabled(), true);
  assert.equal(JSON.parse(await qrText(page)).pairId, world.last.body.id);
  assert.equal(await page.locator('.qr-waiting').count(), 0);

  await answer('cloud_pair_context', { error: '临时授权设备不能继续授权其他设备' });
  await page.getByRole('button', { name: '返回设备' }).click();
  await settle(page, 200);
  await page.getByRole('button', { name: '扫码连接' }).click();
  await shows(page, '.qr-waiting [role="status"]', '二维码暂未生成');
  assert.equal(await page.locator('.cloud-error').textContent(), '临时授权设备不能继续授权其他设备');
  assert.equal(await toast(page), '临时授权设备不能继续授权其他设备');

  await answer('cloud_pair_context', { bound: true });
  await page.getByRole('button', { name: '重新生成二维码' }).click();
  assert.equal(JSON.parse(await qrText(page)).pairId, world.last.body.id);
  assert.equal(await page.locator('.cloud-error').textContent(), '');
});

test('a refused pairing screen is told in the toast, and the pairing is still polled', async () => {
  const world = new PairingWorld();
  const refused = (answers) => ({ ...answers, cloud_pair_activity: { error: '云端组件未启动' } });
  const { page } = await devicesPage(world, syncingStatus(), refused);
  await openQr(page);
  await toastShows(page, '云端组件未启动');
  const polled = sent(world, '/pair/state').length;
  await until(page, 'a poll', async () => sent(world, '/pair/state').length > polled);
});

// The session cache's rules, on a fake factory and clock.
test('the session cache hands over a prepared session, replaces failed and expiring ones, and closes what it drops', async () => {
  const bundled = await build({
    entryPoints: [new URL('../src/pairing/PairingSessionCache.ts', import.meta.url).pathname],
    bundle: true,
    write: false,
    format: 'esm',
    platform: 'neutral',
    logLevel: 'silent',
  });
  const { PairingSessionCache } = await import(
    `data:text/javascript;base64,${Buffer.from(bundled.outputFiles[0].text).toString('base64')}`
  );
  let now = 0;
  const made = [];
  let failNext = false;
  const factory = async () => {
    if (failNext) {
      failNext = false;
      made.push('failed');
      throw new Error('扫码服务不可用');
    }
    const session = { expiresAt: now + 300_000, closed: false, close: async () => void (session.closed = true) };
    made.push(session);
    return session;
  };
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
  const cache = new PairingSessionCache(factory, () => now);

  cache.prepare();
  cache.prepare();
  await flush();
  const first = made[0];
  assert.equal(made.length, 1, 'one session at a time');
  assert.equal(await cache.take(), first);

  // Failed: take replaces it; refresh only drops it.
  failNext = true;
  cache.prepare();
  await flush();
  const replaced = await cache.take();
  assert.deepEqual([made[1], made[2] === replaced], ['failed', true]);
  failNext = true;
  cache.prepare();
  await flush();
  cache.refresh();
  assert.equal(made.length, 4);
  cache.prepare();
  await flush();
  assert.equal(made.length, 5);

  // Expiring within 90 s: replaced and closed, on refresh as on take.
  const aging = made[4];
  now += 300_000 - 90_000;
  cache.refresh();
  await flush();
  assert.equal(aging.closed, true);
  const fresh = made[5];
  assert.equal(await cache.take(), fresh);
  // take alone, with no refresh between: 90,001 ms left is still handed over, 90,000 ms is not.
  cache.prepare();
  await flush();
  const kept = made[6];
  now += 300_000 - 90_001;
  assert.equal(await cache.take(), kept);
  cache.prepare();
  await flush();
  const old = made[7];
  now += 300_000 - 90_000;
  const handed = await cache.take();
  await flush();
  assert.equal(handed, made[8]);
  assert.equal(old.closed, true);
  assert.equal(handed.expiresAt - now, 300_000);

  // A pending session is handed over as it is; a cleared one is closed when it arrives.
  cache.prepare();
  const pending = cache.take();
  cache.prepare();
  cache.clear();
  await flush();
  assert.equal(await pending, made[9]);
  assert.equal(made[9].closed, false);
  assert.equal(made[10].closed, true);
});

/** Whether the element lies wholly inside the visible part of the dialog's scrolled body. */
const inView = (locator) =>
  locator.evaluate((element) => {
    const body = element.closest('.modal-body').getBoundingClientRect();
    const box = element.getBoundingClientRect();
    return box.height > 0 && box.top >= body.top && box.bottom <= body.bottom;
  });

test('once the phone has scanned, the confirmation or the choice comes into view and takes the focus', async () => {
  for (const [decision, first, screenshot] of [
    [decisionOf('permanent-key', 'desktop'), '确认授权与连接', 'pairing-scanned.png'],
    [{ ...decisionOf('choose-source', 'desktop'), source: null, target: null }, '使用此电脑的账号', null],
  ]) {
    const world = new PairingWorld();
    const { page, context } = await devicesPage(world, syncingStatus());
    await world.join(await openQr(page), decision);
    const button = page.getByRole('button', { name: first });
    await until(page, `${first} shown`, async () => (await button.count()) > 0);
    await settle(page, 80);
    assert.equal(await inView(button), true, `${first} is in view`);
    assert.equal(await button.evaluate((element) => element === document.activeElement), true, `${first} has the focus`);
    assert.equal(await inView(page.locator('.pairing-status')), true, 'the countdown stays in view');
    if (screenshot) await page.screenshot({ path: join(screenshotDir(), screenshot) });
    // Pressed from the keyboard, the button is disabled while it runs: the focus stays in the dialog.
    await page.keyboard.press('Enter');
    await settle(page, 200);
    const focus = await page.evaluate(() => ({
      body: document.activeElement === document.body,
      inDialog: document.querySelector('dialog.modal').contains(document.activeElement),
    }));
    assert.deepEqual(focus, { body: false, inDialog: true }, `after ${first}`);
    await context.close();
  }
});
