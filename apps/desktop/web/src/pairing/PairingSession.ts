// The desktop half of one QR pairing: registers the pairing with the pairing service (through the
// native "cloud_pair_request", which adds the account's login), shows the phone what it needs in
// the QR code, checks the phone's proof, and then either seals this device's recovery key for the
// phone or opens the key the phone sealed for this device and has the native side install it. All
// cryptography is the web platform's: ECDH and ECDSA on P-256, SHA-256, HMAC, HKDF and AES-GCM.
import { invoke } from '../bridge';
import { PAIRING_LABELS as LABELS } from './constants';
import { b64u, type Bytes, fromB64u, hmacSha256, randomBytes, sameBytes, sha256, sha256Hex, utf8, wipe } from './encoding';

export type PairingOutcome = 'waiting' | 'noop' | 'source-complete' | 'installed';
export type PairingSide = 'desktop' | 'phone';

/** What "cloud_pair_context" answers: the account and device this pairing is for. */
export interface PairingContext {
  deviceId: string;
  environment: string;
  hasKey: boolean;
  ownerId: string | null;
}

export interface SealedRecord {
  v?: number;
  nonce?: string;
  ciphertext?: string;
}

export interface PairingDecision {
  kind?: 'choose-source' | 'temporary' | 'permanent-key' | 'noop' | 'blocked' | string;
  source?: PairingSide | string;
  target?: PairingSide | string;
  ownerId?: string | null;
  sourceDeviceId?: string | null;
  targetDeviceId?: string | null;
  targetOwnerId?: string | null;
}

/** The members of the service's pairing state that the desktop reads; it may send more. */
export interface PairingState {
  version?: number;
  environment?: string;
  id?: string;
  revision?: number;
  state?: 'pending' | 'cancelled' | 'consumed' | string;
  expiresAt?: number;
  desktop?: { deviceId?: string; ownerId?: string | null; signingKey?: string; tokenHash?: string };
  phone?: { publicKey?: string };
  decision?: PairingDecision;
  hello?: string;
  confirmations?: { desktop?: unknown; phone?: unknown };
  envelope?: SealedRecord;
  vault?: SealedRecord;
  receipt?: { expiresAt?: number };
}

const SIDE = 'desktop';
const ECDH = { name: 'ECDH', namedCurve: 'P-256' } as const;
const ECDSA = { name: 'ECDSA', namedCurve: 'P-256' } as const;

export const CONTEXT_CHANGED_TEXT = '扫码服务或账号状态已变化，请重新打开二维码';

const revisionOf = (state: PairingState) => (typeof state.revision === 'number' ? state.revision : 0);

/** When the QR code stops being valid; a state without a time counts as expired. */
export const expiresAtOf = (state: PairingState): number =>
  typeof state.expiresAt === 'number' ? state.expiresAt : 0;

/** A platform failure keeps its own text; one without a message shows its name. */
const platformFailure = (reason: unknown): Error =>
  reason instanceof Error && reason.message === '' ? new Error(reason.name) : (reason as Error);

export class PairingSession {
  /** The last pairing state that the service returned. */
  state: PairingState = {};
  private stopped = false;
  private installed = false;
  private active = false;
  private confirmationRequested = false;
  private advancing: Promise<PairingOutcome> | null = null;
  private completion: PairingOutcome | null = null;
  private envelope: SealedRecord | null = null;
  private receivedKey: string | null = null;
  private receiving: Promise<void> | null = null;

  private constructor(
    readonly environment: string,
    readonly id: string,
    readonly publicKey: string,
    private bootstrap: Bytes,
    private token: string,
    private readonly exchange: CryptoKeyPair,
    private readonly signing: CryptoKeyPair,
  ) {}

  /** Builds a new pairing and registers it with the service. */
  static async create(): Promise<PairingSession> {
    const [context, exchange, signing] = await Promise.all([
      invoke<PairingContext>('cloud_pair_context'),
      crypto.subtle.generateKey(ECDH, true, ['deriveBits']),
      crypto.subtle.generateKey(ECDSA, true, ['sign', 'verify']),
    ]);
    if (context === null || typeof context !== 'object' || typeof context.environment !== 'string') {
      throw new Error(CONTEXT_CHANGED_TEXT);
    }
    const publicKey = b64u(new Uint8Array(await crypto.subtle.exportKey('raw', exchange.publicKey)));
    const signingKey = b64u(new Uint8Array(await crypto.subtle.exportKey('raw', signing.publicKey)));
    const id = b64u(randomBytes(32));
    const token = b64u(randomBytes(32));
    const bootstrap = randomBytes(32);
    const session = new PairingSession(context.environment, id, publicKey, bootstrap, token, exchange, signing);
    try {
      const joinHash = await sha256Hex(await hmacSha256(bootstrap, utf8(LABELS.join)));
      const tokenHash = await sha256Hex(utf8(token));
      await session.send('/pair/create', { ...context, id, publicKey, signingKey, tokenHash, joinHash });
    } catch (reason) {
      session.forgetSecrets();
      throw reason;
    }
    const answer = session.state;
    const echoes =
      answer.version === 2 &&
      answer.environment === context.environment &&
      answer.id === id &&
      answer.desktop?.deviceId === context.deviceId &&
      (answer.desktop?.ownerId ?? null) === (context.ownerId ?? null);
    if (!echoes) {
      // The service must not keep a QR code that nobody shows.
      await session.close().catch(() => undefined);
      throw new Error(CONTEXT_CHANGED_TEXT);
    }
    return session;
  }

  /** The QR code's text. */
  qr(): string {
    return JSON.stringify({
      v: 2,
      environment: this.environment,
      pairId: this.id,
      desktopPublicKey: this.publicKey,
      bootstrap: b64u(this.bootstrap),
      expiresAt: this.state.expiresAt,
    });
  }

  get expiresAt(): number {
    return expiresAtOf(this.state);
  }

  /** The user has confirmed, or the confirmation waits for the phone's proof. */
  get confirming(): boolean {
    return this.confirmationRequested;
  }

  /** Announces an open pairing screen (the sync worker holds back meanwhile), once. */
  async activate(): Promise<void> {
    if (this.active) return;
    await invoke('cloud_pair_activity', { active: true });
    if (this.stopped) {
      await invoke('cloud_pair_activity', { active: false });
      return;
    }
    this.active = true;
  }

  /** One poll: reads the state again and moves the pairing on. */
  async tick(): Promise<PairingOutcome> {
    if (this.stopped) return 'waiting';
    if (this.completion) return this.completion;
    await this.send('/pair/state', { id: this.id, side: SIDE });
    if (this.confirmationRequested && this.state.hello && !this.state.confirmations?.desktop) await this.confirm();
    return this.advance();
  }

  /** Answers the decision "choose-source"; the new decision must be confirmed again. */
  async select(source: PairingSide): Promise<void> {
    this.confirmationRequested = false;
    await this.send('/pair/select', { id: this.id, side: SIDE, source });
  }

  /** The user's confirmation: sent once the phone's proof is there and holds. */
  async confirm(): Promise<void> {
    if (this.stopped) return;
    this.confirmationRequested = true;
    if (!this.state.hello) return;
    const transcript = this.transcript();
    const expected = await hmacSha256(this.bootstrap, utf8(transcript));
    if (!sameBytes(utf8(b64u(expected)), utf8(String(this.state.hello)))) {
      throw new Error('手机配对校验未通过，请重新扫码');
    }
    await this.send('/pair/confirm', { id: this.id, side: SIDE });
    await this.advance();
  }

  /** Ends the session: withdraws the activity, cancels an open pairing, forgets the secrets. */
  async close(): Promise<void> {
    this.stopped = true;
    try {
      if (this.active) {
        this.active = false;
        await invoke('cloud_pair_activity', { active: false }).catch(() => undefined);
      }
      if (this.state.state === 'pending') await this.send('/pair/cancel', { id: this.id, side: SIDE });
    } finally {
      this.forgetSecrets();
    }
  }

  private forgetSecrets(): void {
    wipe(this.bootstrap);
    this.receivedKey = null;
    this.token = '';
    this.envelope = null;
  }

  /** A single flight: concurrent polls and a confirmation share one progress step. */
  private advance(): Promise<PairingOutcome> {
    if (this.completion) return Promise.resolve(this.completion);
    if (this.advancing) return this.advancing;
    const step = this.progress().then((outcome) => {
      if (outcome !== 'waiting') this.completion = outcome;
      return outcome;
    });
    this.advancing = step;
    step
      .finally(() => {
        if (this.advancing === step) this.advancing = null;
      })
      .catch(() => undefined);
    return step;
  }

  private async progress(): Promise<PairingOutcome> {
    const state = this.state;
    const decision = state.decision;
    if (this.stopped) return 'waiting';
    if (state.state === 'cancelled') throw new Error('配对已取消，请刷新二维码');
    if (decision?.kind === 'noop') return 'noop';
    if (decision?.kind === 'blocked') throw new Error('至少一端需要先登录并完成云端密钥认证');
    if (state.state === 'consumed') {
      if (decision?.source === 'desktop') return 'source-complete';
      await this.install();
      return 'installed';
    }
    if (Date.now() >= expiresAtOf(state)) throw new Error('二维码已过期，请刷新');
    if (!(state.confirmations?.desktop && state.confirmations?.phone)) return 'waiting';
    if (decision?.source === 'desktop' && !state.envelope) {
      // Built once: every later pass re-sends the very same envelope.
      this.envelope ??= await this.sealRecoveryKey();
      if (this.stopped || !this.envelope) return 'waiting';
      await this.send('/pair/key', { id: this.id, side: SIDE, envelope: this.envelope });
      return 'waiting';
    }
    if (decision?.target === 'desktop' && state.envelope) {
      await this.receive();
      if (this.stopped) return 'waiting';
      await this.send('/pair/finish', { id: this.id, side: SIDE });
      await this.install();
      return 'installed';
    }
    return 'waiting';
  }

  /** This device's recovery key, sealed for the phone under the channel key. */
  private async sealRecoveryKey(): Promise<SealedRecord> {
    const transcript = this.transcript();
    const key = fromB64u(await invoke<string>('cloud_pair_key'));
    try {
      if (key.length !== 32) throw new Error('恢复密钥格式无效');
      const iv = randomBytes(12);
      const channel = await this.channelKey(transcript);
      const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv, additionalData: utf8(transcript) }, channel, key);
      return { v: 1, nonce: b64u(iv), ciphertext: b64u(new Uint8Array(sealed)) };
    } finally {
      wipe(key);
    }
  }

  /** Opens the phone's key envelope once and checks the key against the account's vault. */
  private receive(): Promise<void> {
    if (this.receivedKey !== null) return Promise.resolve();
    this.receiving ??= this.openEnvelope().finally(() => {
      this.receiving = null;
    });
    return this.receiving;
  }

  private async openEnvelope(): Promise<void> {
    const { vault, envelope, decision } = this.state;
    if (vault?.v !== 1 || envelope?.v !== 1) throw new Error('云端密钥校验数据无效');
    const transcript = this.transcript();
    const channel = await this.channelKey(transcript);
    let key: Bytes;
    try {
      const opened = await crypto.subtle.decrypt(
        { name: 'AES-GCM', iv: fromB64u(String(envelope.nonce)), additionalData: utf8(transcript) },
        channel,
        fromB64u(String(envelope.ciphertext)),
      );
      key = new Uint8Array(opened);
    } catch (reason) {
      throw platformFailure(reason);
    }
    try {
      if (key.length !== 32) throw new Error('恢复密钥校验失败');
      const vaultKey = await crypto.subtle.importKey('raw', key, 'AES-GCM', false, ['decrypt']);
      const associated = `${this.environment}:${decision?.ownerId}:${LABELS.vaultCheck}`;
      // A key that does not open the vault check is the wrong key, whatever the platform says.
      const plain = await crypto.subtle
        .decrypt(
          { name: 'AES-GCM', iv: fromB64u(String(vault.nonce)), additionalData: utf8(associated) },
          vaultKey,
          fromB64u(String(vault.ciphertext)),
        )
        .then((bytes) => new Uint8Array(bytes))
        .catch(() => null);
      if (plain === null || !sameBytes(plain, utf8(LABELS.vault))) throw new Error('恢复密钥校验失败');
      this.receivedKey = b64u(key);
    } finally {
      wipe(key);
    }
  }

  /** Hands what this device received to the native side, which checks it again and stores it. */
  private async install(): Promise<void> {
    if (this.stopped) throw new Error('配对已关闭，请重新扫码');
    if (this.installed) return;
    await this.receive();
    const jwk = await crypto.subtle.exportKey('jwk', this.signing.privateKey);
    await invoke('cloud_pair_install', { id: this.id, key: this.receivedKey, token: this.token, signingSecret: jwk.d });
    this.installed = true;
  }

  /** The text both sides bind the channel and the proofs to; absent members are null. */
  private transcript(): string {
    const { decision, phone } = this.state;
    if (!decision || !phone) throw new Error('等待手机扫码');
    return JSON.stringify([
      LABELS.transcript,
      this.environment,
      this.id,
      this.state.expiresAt ?? null,
      this.publicKey,
      phone.publicKey ?? null,
      decision.kind ?? null,
      decision.source ?? null,
      decision.ownerId ?? null,
      decision.sourceDeviceId ?? null,
      decision.targetDeviceId ?? null,
      decision.targetOwnerId ?? null,
    ]);
  }

  /** ECDH with the phone's key, then HKDF under the bootstrap and the transcript; derived anew each time. */
  private async channelKey(transcript: string): Promise<CryptoKey> {
    const phoneKey = await crypto.subtle.importKey('raw', fromB64u(String(this.state.phone?.publicKey)), ECDH, false, []);
    const shared = new Uint8Array(
      await crypto.subtle.deriveBits({ name: 'ECDH', public: phoneKey }, this.exchange.privateKey, 256),
    );
    try {
      const base = await crypto.subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
      return await crypto.subtle.deriveKey(
        { name: 'HKDF', hash: 'SHA-256', salt: this.bootstrap, info: utf8(transcript) },
        base,
        { name: 'AES-GCM', length: 256 },
        false,
        ['encrypt', 'decrypt'],
      );
    } finally {
      wipe(shared);
    }
  }

  /** The key this pairing's requests are signed with: SHA-256 of the label, a zero byte and d. */
  private async rpcKey(): Promise<Bytes> {
    const jwk = await crypto.subtle.exportKey('jwk', this.signing.privateKey);
    const d = fromB64u(String(jwk.d));
    const label = utf8(LABELS.rpcKey);
    const joined = new Uint8Array(label.length + 1 + d.length);
    joined.set(label, 0);
    joined.set(d, label.length + 1);
    try {
      return await sha256(joined);
    } finally {
      wipe(d);
      wipe(joined);
    }
  }

  /** One signed request; the answer replaces the state unless it is older than the state held. */
  private async send(path: string, body: Record<string, unknown>): Promise<void> {
    const raw = JSON.stringify(body);
    const time = Date.now();
    const nonce = b64u(randomBytes(32));
    const canonical = JSON.stringify([LABELS.request, this.environment, path, time, nonce, await sha256Hex(utf8(raw))]);
    const key = await this.rpcKey();
    let signature: string;
    let requestKey: string | null;
    try {
      signature = b64u(await hmacSha256(key, utf8(canonical)));
      // Only the registration hands the service the key that later requests are signed with.
      requestKey = path === '/pair/create' ? b64u(key) : null;
    } finally {
      wipe(key);
    }
    const answer = await invoke<PairingState>('cloud_pair_request', { path, raw, time, nonce, signature, requestKey });
    if (answer !== null && typeof answer === 'object' && !Array.isArray(answer)) {
      if (revisionOf(answer) >= revisionOf(this.state)) this.state = answer;
    }
  }
}
