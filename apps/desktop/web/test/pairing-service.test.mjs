// The page's QR pairing against the real sync service and its phone stand-in: the stand-in's
// "cloud_pair_request" forwards the page's signed requests unchanged with the desktop's bearer, as
// the native side does, so the service checks the page's signatures, bodies and transcript. The
// desktop hands its key to a phone of the same account, and a signed-out desktop receives a
// temporary grant from a phone that has the key, whose secrets then reach the grant's data.
//
//   scripts/sync-service.sh -- node --test test/pairing-service.test.mjs   (in apps/desktop/web)
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  Phone,
  Service,
  b64u,
  hex,
  loadConstants,
  randomBytes,
  sealVault,
  signIn,
  signedRequest,
} from '../../../../services/sync/testing/phone/phone.mjs';
import { settleUntil } from './harness/browser.mjs';
import { cloudStatus, localDevice, syncingStatus, withCloud } from './harness/cloud.mjs';
import { panelHarness } from './harness/panel-page.mjs';
import { healthyAnswers } from './harness/stand-in.mjs';
import jsQR from 'jsqr';
import { PNG } from 'pngjs';

const showPanel = panelHarness();
const constants = loadConstants();
const service = new Service();
const email = (tag) => `${tag}-${hex(randomBytes(6))}@example.com`;

/** An account whose first device stored the vault check of its recovery key. */
async function accountWithKey(tag) {
  const address = email(tag);
  const login = await signIn(service, address);
  const key = randomBytes(32);
  const stored = await service.request(
    'POST',
    '/neondb/rest/v1/rpc/clipboard_sync_v3',
    { p_action: 'vault', p_data: { check: await sealVault(constants, login.id, key) } },
    { Authorization: login.bearer },
  );
  assert.equal(stored.status, 200, stored.raw);
  return { address, login, key };
}

/**
 * The pairing commands of a desktop signed in as `login` (or signed out), answered as the native
 * side answers them; every forwarded request is kept.
 */
function desktopCommands({ login = null, key = null }) {
  const deviceId = globalThis.crypto.randomUUID();
  const forwarded = [];
  const bound = async (command, args) => {
    if (command === 'cloud_pair_context') {
      return { value: { deviceId, environment: constants.environment, hasKey: key !== null, ownerId: login?.id ?? null } };
    }
    if (command === 'cloud_pair_key') return key ? { value: b64u(key) } : { error: '请先完成密钥认证' };
    if (command === 'cloud_pair_request') {
      forwarded.push(args);
      const reply = await service.request(
        'POST',
        '/neondb/rest/v1/rpc/clipboard_pairing_v2',
        { p_key: args.requestKey, p_mac: args.signature, p_nonce: args.nonce, p_path: args.path, p_raw: args.raw, p_time: args.time },
        { Authorization: login?.bearer ?? (await service.anonymousBearer()) },
      );
      if (reply.status !== 200 || typeof reply.json?.error === 'string') {
        return { error: `扫码服务拒绝请求：${reply.json?.error ?? reply.status}` };
      }
      return { value: reply.json };
    }
    return { error: `command ${command} not found` };
  };
  return { deviceId, forwarded, bound };
}

async function openDevices(commands, status) {
  const answers = withCloud(healthyAnswers(), { status, devices: [localDevice()] });
  const opened = await showPanel(answers, { bound: commands.bound, clockAt: new Date() });
  const { page } = opened;
  await page.getByRole('button', { name: '设置', exact: true }).click();
  await page.clock.runFor(200);
  await page.getByRole('menuitem', { name: '查看已连接设备' }).click();
  await settleUntil(page, async () => commands.forwarded.length > 0, 'the prepared pairing');
  return opened;
}

async function qrText(page) {
  await settleUntil(page, async () => (await page.locator('.qr-image').count()) > 0, 'the QR image');
  const src = await page.locator('.qr-image').getAttribute('src');
  const png = PNG.sync.read(Buffer.from(src.slice(src.indexOf(',') + 1), 'base64'));
  return jsQR(new Uint8ClampedArray(png.data), png.width, png.height).data;
}

const toastIs = (page, text) =>
  settleUntil(
    page,
    async () => (await page.locator('.toast-text').count()) > 0 && (await page.locator('.toast-text').textContent()) === text,
    `the toast ${text}`,
  );

/** Runs the page while the phone does `step` until it gives a truthy value. */
async function alongside(page, what, step) {
  let result;
  await settleUntil(page, async () => (result = await step()), what);
  return result;
}

test('the desktop hands its recovery key to a phone of the same account', async () => {
  const account = await accountWithKey('source');
  const commands = desktopCommands(account);
  const { page, errors } = await openDevices(commands, syncingStatus({ email: account.address }));
  await page.getByRole('button', { name: '扫码连接' }).click();

  const phone = new Phone(service, { login: await signIn(service, account.address) });
  const joined = await phone.join(await qrText(page));
  assert.equal(joined.decision.kind, 'permanent-key');
  assert.equal(joined.decision.source, 'desktop');
  await phone.hello();
  await phone.confirm();
  await settleUntil(page, async () => (await page.getByRole('button', { name: '确认授权与连接' }).count()) > 0, 'the confirm button');
  await page.getByRole('button', { name: '确认授权与连接' }).click();

  const opened = await alongside(page, "the desktop's key", async () => {
    const state = await phone.refresh();
    return state.envelope ? phone.openKey() : null;
  });
  assert.equal(opened, b64u(account.key));
  await phone.finish();
  await toastIs(page, '密钥认证成功');
  assert.deepEqual(errors, []);
});

test('a signed-out desktop gets a temporary grant from a phone with the key, and its secrets reach the grant data', async () => {
  const account = await accountWithKey('grant');
  const commands = desktopCommands({});
  const { page, calls } = await openDevices(commands, cloudStatus());
  await page.getByRole('button', { name: '登录 / 注册' }).click();
  await page.getByRole('button', { name: '扫码登录' }).click();

  const phone = new Phone(service, { login: account.login, recoveryKey: b64u(account.key) });
  const joined = await phone.join(await qrText(page));
  assert.deepEqual([joined.decision.kind, joined.decision.source], ['temporary', 'phone']);
  await phone.hello();
  await phone.confirm();
  await settleUntil(page, async () => (await page.getByRole('button', { name: '确认授权与连接' }).count()) > 0, 'the confirm button');
  assert.equal(await page.locator('.pairing-direction').textContent(), '由 iPhone 向此电脑授权 · 24 小时，到期断开云同步');
  await page.getByRole('button', { name: '确认授权与连接' }).click();

  await alongside(page, 'the phone sealed its key', async () => {
    const state = await phone.refresh();
    if (state.confirmations.desktop && !state.envelope) await phone.sealKey();
    return phone.state.envelope;
  });
  await toastIs(page, '已完成临时授权，有效期 24 小时');
  const [install] = await calls('cloud_pair_install');
  assert.equal(install.args.key, b64u(account.key));

  // What the native install keeps of the page (id, token, signing secret) is what the grant takes.
  const head = await signedRequest(service, constants, {
    path: '/grant/data',
    body: { action: 'head', channel: 'sync', data: {}, id: install.args.id, token: install.args.token },
    signingSecret: install.args.signingSecret,
  });
  assert.equal(typeof head, 'object');
  assert.notEqual(head, null);
});
