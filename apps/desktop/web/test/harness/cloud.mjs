// The cloud side of the stand-in: the answers of the cloud commands as the native side gives them
// (status, device list, the pairing context and key), and a pairing service with its phone, in
// Node on WebCrypto, that checks every signed request of the page the way the service does
// (signature under the registered key, one use per nonce) and plays the phone's half: joining
// from the QR code, its proof of the transcript, its confirmation, and sealing or opening the key.
import { readFileSync } from 'node:fs';
import { webcrypto as crypto } from 'node:crypto';
import { START_TIME } from './browser.mjs';

const shared = JSON.parse(readFileSync(new URL('../../../../../config/cloud-constants.json', import.meta.url), 'utf8'));
export const ENVIRONMENT = shared.environment;
const LABELS = shared.labels;

export const OWNER = 'acct-7f3a9c21';
export const LOCAL_ID = 'dev-3b8e5f0a-desktop';
export const EMAIL = 'lin@example.com';
const subtle = crypto.subtle;
const utf8 = (text) => new TextEncoder().encode(text);
export const b64u = (bytes) => Buffer.from(bytes).toString('base64url');
const fromB64 = (text) => new Uint8Array(Buffer.from(text, 'base64url'));
const hex = (bytes) => Buffer.from(bytes).toString('hex');
const sha256 = async (bytes) => new Uint8Array(await subtle.digest('SHA-256', bytes));
async function hmac(key, message) {
  const imported = await subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return new Uint8Array(await subtle.sign('HMAC', imported, message));
}

/** The status of "cloud_status"; signed out unless changed. */
export function cloudStatus(extra = {}) {
  return {
    email: null,
    enabled: false,
    keyReady: false,
    state: '未登录',
    lastError: null,
    lastSuccess: null,
    connected: false,
    historyDownloading: false,
    historyError: null,
    temporaryExpiresAt: null,
    ...extra,
  };
}

/** Signed in with sync on, the key held and the last pass a minute ago. */
export const syncingStatus = (extra = {}) =>
  cloudStatus({
    email: EMAIL,
    enabled: true,
    keyReady: true,
    state: '已连接',
    lastSuccess: START_TIME.getTime() - 60_000,
    connected: true,
    ...extra,
  });

/** A roster entry as the device list gives it; `seenAgoMs` before the test's start. */
export function device(id, name, { seenAgoMs = 5_000, ...extra } = {}) {
  return {
    id,
    name,
    platform: 'Windows',
    deviceType: 'monitor',
    systemVersion: 'Windows 11 Pro 23H2',
    isLocal: false,
    lastSeen: seenAgoMs === null ? null : new Date(START_TIME.getTime() - seenAgoMs).toISOString(),
    temporaryExpiresAt: null,
    ...extra,
  };
}

export const localDevice = (extra = {}) =>
  device(LOCAL_ID, 'lin-thinkpad', {
    platform: 'Linux',
    deviceType: 'laptop',
    systemVersion: 'Debian GNU/Linux 12 (bookworm)',
    isLocal: true,
    seenAgoMs: null,
    ...extra,
  });

export const deviceList = (devices, extra = {}) => ({ value: { devices, local: localDevice(), error: null, ...extra } });

/**
 * The cloud commands' answers over `answers` (the healthy panel's): `status`, the roster, and the
 * pairing commands answered by the test (bound) unless `pairing` is false.
 */
export function withCloud(answers, { status = cloudStatus(), devices = [], list = {}, pairing = true } = {}) {
  return {
    ...answers,
    cloud_status: { value: status },
    cloud_devices: deviceList(devices, list),
    cloud_pair_activity: { value: null },
    cloud_pair_context: pairing ? { bound: true } : { error: '云端组件未启动' },
    cloud_pair_request: pairing ? { bound: true } : { error: '云端组件未启动' },
    cloud_pair_key: { bound: true },
    cloud_pair_install: { value: null },
    cloud_send_code: { value: null },
    cloud_login: { value: cloudStatus({ email: EMAIL, state: '已登录，等待启用同步' }) },
    cloud_enable: { value: null },
    cloud_disable: { value: null },
    cloud_recovery_key: { value: 'ZmFrZS1yZWNvdmVyeS1rZXktZm9yLXRoZS1oYXJuZXNzIQ' },
    cloud_copy_recovery_key: { value: null },
    cloud_download_history: { value: null },
    cloud_sync_now: { value: null },
    update_settings: { value: null },
  };
}

const PATHS = new Set(['/pair/create', '/pair/select', '/pair/confirm', '/pair/state', '/pair/key', '/pair/finish', '/pair/cancel']);
const LIFE_MS = 5 * 60_000;

/**
 * The pairing service and the phone. `context` is what "cloud_pair_context" answers; `recoveryKey`
 * (32 bytes) what "cloud_pair_key" answers. Every request the page sends is kept in `requests`.
 */
export class PairingWorld {
  constructor({ ownerId = OWNER, hasKey = true, recoveryKey = crypto.getRandomValues(new Uint8Array(32)) } = {}) {
    this.context = { deviceId: LOCAL_ID, environment: ENVIRONMENT, hasKey, ownerId };
    this.recoveryKey = recoveryKey;
    this.pairings = new Map();
    this.requests = [];
    this.refusals = [];
    this.faults = new Map();
    this.overrides = new Map();
  }

  /** Answers the stand-in's bound commands. */
  bound = async (command, args) => {
    if (command === 'cloud_pair_context') return { value: this.context };
    if (command === 'cloud_pair_key') return { value: b64u(this.recoveryKey) };
    if (command === 'cloud_pair_request') return this.request(args);
    return { error: `command ${command} not found` };
  };

  /** The one pairing the page registered last. */
  get last() {
    return [...this.pairings.values()].at(-1);
  }

  /** The next request to `path` is taken but answered with `state` (a late answer, say). */
  answerNext(path, state) {
    this.overrides.set(path, state);
  }

  /** Refusals of the next `times` requests to `path`, as the native side would report them. */
  failNext(path, text, times = 1) {
    this.faults.set(path, { text, times });
  }

  async request({ path, raw, time, nonce, signature, requestKey }) {
    this.requests.push({ path, raw, time, nonce, requestKey });
    const refuse = (code) => {
      this.refusals.push({ path, code });
      return { error: `扫码服务拒绝请求：${code}` };
    };
    if (!PATHS.has(path)) return refuse('UNKNOWN_PATH');
    const fault = this.faults.get(path);
    if (fault) {
      fault.times -= 1;
      if (fault.times === 0) this.faults.delete(path);
      return { error: fault.text };
    }
    const body = JSON.parse(raw);
    let pairing = this.pairings.get(body.id);
    const key = path === '/pair/create' ? (requestKey ? fromB64(requestKey) : null) : pairing?.rpcKey;
    if (!key) return refuse('PAIR_UNAVAILABLE');
    if (path !== '/pair/create' && requestKey !== null) return refuse('INVALID_REQUEST');
    const canonical = JSON.stringify([LABELS.request, ENVIRONMENT, path, time, nonce, hex(await sha256(utf8(raw)))]);
    if (b64u(await hmac(key, utf8(canonical))) !== signature) return refuse('INVALID_SIGNATURE');
    if (!Number.isInteger(time)) return refuse('INVALID_REQUEST');
    if (path === '/pair/create') {
      if (pairing) return refuse('PAIR_EXISTS');
      const expected = ['deviceId', 'environment', 'hasKey', 'ownerId', 'id', 'publicKey', 'signingKey', 'tokenHash', 'joinHash'];
      if (JSON.stringify(Object.keys(body)) !== JSON.stringify(expected)) return refuse('INVALID_REQUEST');
      pairing = {
        rpcKey: key,
        nonces: new Set(),
        body,
        state: {
          version: 2,
          environment: ENVIRONMENT,
          id: body.id,
          revision: 1,
          state: 'pending',
          expiresAt: time + LIFE_MS,
          desktop: { deviceId: body.deviceId, ownerId: body.ownerId, signingKey: body.signingKey, tokenHash: body.tokenHash },
          confirmations: { desktop: false, phone: false },
        },
      };
      this.pairings.set(body.id, pairing);
    }
    if (pairing.nonces.has(nonce)) return refuse('REPLAYED_REQUEST');
    pairing.nonces.add(nonce);
    if (this.overrides.has(path)) {
      const late = this.overrides.get(path);
      this.overrides.delete(path);
      return { value: late };
    }
    const state = pairing.state;
    const change = (apply) => {
      apply(state);
      state.revision += 1;
    };
    if (path === '/pair/select') {
      change((s) => {
        s.decision = { ...s.decision, kind: 'temporary', source: body.source, target: body.source === 'desktop' ? 'phone' : 'desktop' };
        delete s.hello;
        s.confirmations = { desktop: false, phone: false };
      });
    } else if (path === '/pair/confirm') {
      if (!state.hello) return refuse('PAIR_NOT_READY');
      change((s) => (s.confirmations.desktop = true));
    } else if (path === '/pair/key') {
      pairing.envelope = body.envelope;
      change((s) => (s.state = 'consumed'));
    } else if (path === '/pair/finish') {
      change((s) => (s.state = 'consumed'));
    } else if (path === '/pair/cancel') {
      if (state.state === 'pending') change((s) => (s.state = 'cancelled'));
    }
    return { value: structuredClone(state) };
  }

  // The phone's half.

  /** Scans the QR text: the phone's key joins the pairing with `decision`. */
  async join(qrText, decision) {
    const qr = JSON.parse(qrText);
    const pairing = this.pairings.get(qr.pairId);
    const proof = await hmac(fromB64(qr.bootstrap), utf8(LABELS.join));
    if (hex(await sha256(proof)) !== pairing.body.joinHash) throw new Error('the join proof does not hold');
    pairing.qr = qr;
    pairing.phone = await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
    const publicKey = b64u(new Uint8Array(await subtle.exportKey('raw', pairing.phone.publicKey)));
    pairing.state.phone = { publicKey };
    pairing.state.decision = decision;
    pairing.state.revision += 1;
    return pairing;
  }

  transcript(pairing) {
    const { state, qr } = pairing;
    const d = state.decision;
    return JSON.stringify([
      LABELS.pairingTranscript,
      ENVIRONMENT,
      state.id,
      state.expiresAt,
      qr.desktopPublicKey,
      state.phone.publicKey,
      d.kind ?? null,
      d.source ?? null,
      d.ownerId ?? null,
      d.sourceDeviceId ?? null,
      d.targetDeviceId ?? null,
      d.targetOwnerId ?? null,
    ]);
  }

  async channelKey(pairing) {
    const desktop = await subtle.importKey('raw', fromB64(pairing.qr.desktopPublicKey), { name: 'ECDH', namedCurve: 'P-256' }, false, []);
    const bits = await subtle.deriveBits({ name: 'ECDH', public: desktop }, pairing.phone.privateKey, 256);
    const base = await subtle.importKey('raw', bits, 'HKDF', false, ['deriveKey']);
    return subtle.deriveKey(
      { name: 'HKDF', hash: 'SHA-256', salt: fromB64(pairing.qr.bootstrap), info: utf8(this.transcript(pairing)) },
      base,
      { name: 'AES-GCM', length: 256 },
      false,
      ['encrypt', 'decrypt'],
    );
  }

  /** The phone's proof of the transcript; `wrong` sends one that does not hold. */
  async hello(pairing, { wrong = false } = {}) {
    const proof = await hmac(fromB64(pairing.qr.bootstrap), utf8(this.transcript(pairing)));
    if (wrong) proof[0] ^= 1;
    pairing.state.hello = b64u(proof);
    pairing.state.revision += 1;
  }

  confirm(pairing) {
    pairing.state.confirmations.phone = true;
    pairing.state.revision += 1;
  }

  /** What the phone reads from the desktop's envelope: the recovery key. */
  async openDesktopEnvelope(pairing) {
    const { nonce, ciphertext } = pairing.envelope;
    const plain = await subtle.decrypt(
      { name: 'AES-GCM', iv: fromB64(nonce), additionalData: utf8(this.transcript(pairing)) },
      await this.channelKey(pairing),
      fromB64(ciphertext),
    );
    return new Uint8Array(plain);
  }

  /**
   * The phone as the source: its key sealed for the desktop, and the account's vault check (in
   * standard base64 with padding, as the native side writes it) under `vaultKey`.
   */
  async sealForDesktop(pairing, key, { vaultKey = key } = {}) {
    const transcript = this.transcript(pairing);
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const sealed = await subtle.encrypt(
      { name: 'AES-GCM', iv, additionalData: utf8(transcript) },
      await this.channelKey(pairing),
      key,
    );
    const vaultIv = crypto.getRandomValues(new Uint8Array(12));
    const aes = await subtle.importKey('raw', vaultKey, 'AES-GCM', false, ['encrypt']);
    const check = await subtle.encrypt(
      { name: 'AES-GCM', iv: vaultIv, additionalData: utf8(`${ENVIRONMENT}:${pairing.state.decision.ownerId}:${LABELS.vaultCheck}`) },
      aes,
      utf8(LABELS.vault),
    );
    pairing.state.envelope = { v: 1, nonce: b64u(iv), ciphertext: b64u(new Uint8Array(sealed)) };
    pairing.state.vault = {
      v: 1,
      nonce: Buffer.from(vaultIv).toString('base64'),
      ciphertext: Buffer.from(new Uint8Array(check)).toString('base64'),
    };
    pairing.state.revision += 1;
  }
}

/** A decision of `kind` with the desktop as `source` or target, for the account OWNER. */
export function decisionOf(kind, source) {
  const phone = 'dev-phone-iphone15';
  return {
    kind,
    source,
    target: source === 'desktop' ? 'phone' : 'desktop',
    ownerId: OWNER,
    sourceDeviceId: source === 'desktop' ? LOCAL_ID : phone,
    targetDeviceId: source === 'desktop' ? phone : LOCAL_ID,
    targetOwnerId: kind === 'temporary' ? null : OWNER,
  };
}
