// The phone stand-in against the service, with a desktop half that does what the desktop's
// pairing page does (its cryptography on WebCrypto): both directions of a key, a temporary grant
// used by its holder, and a phone that did not read the QR code.
//
//   scripts/sync-service.sh -- node --test services/sync/testing/phone/phone_test.mjs
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import {
  PairingError,
  Phone,
  Service,
  b64u,
  channelKey,
  fromB64,
  hex,
  hmac,
  loadConstants,
  randomBytes,
  sealVault,
  sha256,
  signIn,
  signedRequest,
  transcript,
  vaultMatches,
} from "./phone.mjs";

const subtle = globalThis.crypto.subtle;
const encoder = new TextEncoder();
const constants = loadConstants();
const service = new Service();

function email(tag) {
  return `${tag}-${hex(randomBytes(6))}@example.com`;
}

function syncCall(login, action, data) {
  return service.request(
    "POST",
    "/neondb/rest/v1/rpc/clipboard_sync_v3",
    { p_action: action, p_data: data },
    { Authorization: login.bearer },
  );
}

// An account whose first device made its recovery key and vault check.
async function accountWithKey(tag) {
  const login = await signIn(service, email(tag));
  const key = randomBytes(32);
  const stored = await syncCall(login, "vault", { check: await sealVault(constants, login.id, key) });
  assert.equal(stored.status, 200, stored.raw);
  return { login, recoveryKey: b64u(key) };
}

// The desktop's half of a pairing, as its page runs it.
class Desktop {
  constructor({ login = null, recoveryKey = null } = {}) {
    this.login = login;
    this.recoveryKey = recoveryKey;
    this.deviceId = globalThis.crypto.randomUUID();
  }

  async send(path, body, registerKey = false) {
    const state = await signedRequest(service, constants, {
      bearer: this.login?.bearer,
      path,
      body,
      signingSecret: this.signingSecret,
      registerKey,
    });
    if (!this.state || (state.revision ?? 0) >= (this.state.revision ?? 0)) this.state = state;
    return this.state;
  }
  step(path, extra = {}) {
    return this.send(path, { id: this.id, side: "desktop", ...extra });
  }

  async create() {
    this.exchange = await subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, true, ["deriveBits"]);
    const signing = await subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, true, ["sign", "verify"]);
    this.signingSecret = (await subtle.exportKey("jwk", signing.privateKey)).d;
    this.publicKey = b64u(new Uint8Array(await subtle.exportKey("raw", this.exchange.publicKey)));
    this.id = b64u(randomBytes(32));
    this.token = b64u(randomBytes(32));
    this.bootstrap = randomBytes(32);
    const state = await this.send(
      "/pair/create",
      {
        deviceId: this.deviceId,
        environment: constants.environment,
        hasKey: Boolean(this.login && this.recoveryKey),
        ownerId: this.login?.id ?? null,
        id: this.id,
        publicKey: this.publicKey,
        signingKey: b64u(new Uint8Array(await subtle.exportKey("raw", signing.publicKey))),
        tokenHash: hex(await sha256(encoder.encode(this.token))),
        joinHash: hex(await sha256(await hmac(this.bootstrap, constants.labels.join))),
      },
      true,
    );
    assert.equal(state.version, 2);
    return state;
  }

  qr() {
    return JSON.stringify({
      v: 2,
      environment: constants.environment,
      pairId: this.id,
      desktopPublicKey: this.publicKey,
      bootstrap: b64u(this.bootstrap),
      expiresAt: this.state.expiresAt,
    });
  }

  // Checks the phone's hello against the transcript before confirming, as the page does.
  async confirm() {
    await this.step("/pair/state");
    const text = transcript(constants, this.state, this.publicKey);
    assert.equal(this.state.hello, b64u(await hmac(this.bootstrap, text)), "手机配对校验未通过，请重新扫码");
    return this.step("/pair/confirm");
  }

  async channel() {
    const text = transcript(constants, this.state, this.publicKey);
    return { key: await channelKey(this.exchange.privateKey, this.state.phone.publicKey, this.bootstrap, text), text };
  }

  async sealKey() {
    const { key, text } = await this.channel();
    const iv = randomBytes(12);
    const sealed = new Uint8Array(
      await subtle.encrypt({ name: "AES-GCM", iv, additionalData: encoder.encode(text) }, key, fromB64(this.recoveryKey)),
    );
    return this.step("/pair/key", { envelope: { v: 1, nonce: b64u(iv), ciphertext: b64u(sealed) } });
  }

  async receive() {
    await this.step("/pair/state");
    const { key, text } = await this.channel();
    const opened = new Uint8Array(
      await subtle.decrypt(
        { name: "AES-GCM", iv: fromB64(this.state.envelope.nonce), additionalData: encoder.encode(text) },
        key,
        fromB64(this.state.envelope.ciphertext),
      ),
    );
    assert.ok(await vaultMatches(constants, this.state.vault, this.state.decision.ownerId, opened), "恢复密钥校验失败");
    return b64u(opened);
  }

  grantData(channel, action, data) {
    return signedRequest(service, constants, {
      path: "/grant/data",
      body: { action, channel, data, id: this.id, token: this.token },
      signingSecret: this.signingSecret,
    });
  }
}

test("a phone of the account without the key opens the key the desktop seals", async () => {
  const { login, recoveryKey } = await accountWithKey("phone-target");
  const desktop = new Desktop({ login, recoveryKey });
  await desktop.create();
  const phone = new Phone(service, { login: await signIn(service, login.email), constants });
  const joined = await phone.join(desktop.qr());
  assert.equal(joined.decision.kind, "permanent-key");
  assert.equal(joined.decision.source, "desktop");
  await phone.hello();
  await desktop.confirm();
  await phone.confirm();
  const consumed = await desktop.sealKey();
  assert.equal(consumed.state, "consumed");
  await phone.refresh();
  assert.equal(await phone.openKey(), recoveryKey);
});

test("a signed-out desktop receives the phone's key with a grant of a day and uses it", async () => {
  const { login, recoveryKey } = await accountWithKey("desktop-target");
  const desktop = new Desktop();
  await desktop.create();
  const phone = new Phone(service, { login, recoveryKey, constants });
  assert.equal((await phone.join(desktop.qr())).decision.kind, "temporary");
  await phone.hello();
  await desktop.confirm();
  await phone.confirm();
  await phone.sealKey();
  assert.equal(await desktop.receive(), recoveryKey);
  const finished = await desktop.step("/pair/finish");
  assert.equal(finished.state, "consumed");
  assert.ok(Number.isInteger(finished.receipt.expiresAt));
  assert.equal(finished.desktop.tokenHash, hex(await sha256(encoder.encode(desktop.token))));

  // The desktop works on the phone's account through its grant, and only with the grant's actions.
  const published = await syncCall(login, "publish", {
    data: '{"v":1,"nonce":"AAAAAAAAAAAAAAAA","ciphertext":"AAAA"}',
    device: phone.deviceId,
    digest: hex(randomBytes(32)),
    historyOnly: false,
    id: globalThis.crypto.randomUUID(),
    part: 0,
    parts: 1,
  });
  assert.equal(published.status, 200, published.raw);
  const head = await desktop.grantData("sync", "head", {});
  assert.equal(head.cursor, "1");
  await assert.rejects(desktop.grantData("sync", "vault", {}), (e) => e instanceof PairingError && e.code === "ACTION_NOT_ALLOWED");
});

test("a phone that is the target of a temporary pairing uses its own grant", async () => {
  const { login, recoveryKey } = await accountWithKey("phone-grant");
  const desktop = new Desktop({ login, recoveryKey });
  await desktop.create();
  const phone = new Phone(service, { constants });
  assert.equal((await phone.join(desktop.qr())).decision.kind, "temporary");
  await phone.hello();
  await desktop.confirm();
  await phone.confirm();
  await desktop.sealKey();
  await phone.refresh();
  assert.equal(await phone.openKey(), recoveryKey);
  const devices = await phone.grantData("devices", "heartbeat", null);
  assert.deepEqual(devices.devices, []);
});

test("a phone that did not read the QR code is refused", async () => {
  const { login, recoveryKey } = await accountWithKey("wrong-proof");
  const desktop = new Desktop({ login, recoveryKey });
  await desktop.create();
  const phone = new Phone(service, { constants });
  await assert.rejects(phone.join(desktop.qr(), { wrongProof: true }), (e) => e.code === "INVALID_PROOF");
  assert.equal((await desktop.step("/pair/state")).phone, undefined);
});

test("the program pairs as the phone and prints the key it received", async () => {
  const { login, recoveryKey } = await accountWithKey("program");
  const desktop = new Desktop({ login, recoveryKey });
  await desktop.create();
  const program = spawn(
    process.execPath,
    [fileURLToPath(new URL("./phone.mjs", import.meta.url)), "pair", "--qr", desktop.qr(), "--email", login.email],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  let output = "";
  program.stdout.on("data", (chunk) => (output += chunk));
  const exited = new Promise((resolve) => program.on("exit", resolve));

  // The desktop's side, as its page polls: confirm once the phone vouched, seal once it confirmed.
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline && desktop.state.state !== "consumed") {
    const state = await desktop.step("/pair/state");
    if (state.hello && !state.confirmations.desktop) await desktop.confirm();
    else if (state.confirmations.desktop && state.confirmations.phone && !state.envelope) await desktop.sealKey();
    else await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(await exited, 0, output);
  const lines = output.trim().split("\n").map((line) => JSON.parse(line));
  assert.equal(lines[0].step, "joined");
  assert.deepEqual(lines.at(-1), { step: "done", kind: "permanent-key", recoveryKey });
});
