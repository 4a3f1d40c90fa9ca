// A stand-in for the phone of QR pairing, for tests: it signs in to the sync service, joins the
// pairing of a QR code (with the right proof, or a wrong one), vouches for the decision, confirms,
// seals its recovery key for the desktop or opens the one the desktop sealed for it (checking it
// against the account's vault), and uses a temporary grant. Everything on WebCrypto, as a phone's
// browser would; Node 18 or later, no packages.
//
// As a module: import { Service, Phone, signIn } from "./phone.mjs".
// As a program, run under scripts/sync-service.sh (it reads the QUORVEL_SYNC_* variables):
//
//   node phone.mjs pair --qr QR_TEXT [--email ADDRESS] [--key RECOVERY_KEY] [--source desktop|phone]
//                      [--wrong-proof] [--timeout-ms N]
//
// signs in with ADDRESS (none: signed out), holds RECOVERY_KEY (43 characters) if given, joins,
// answers a "choose-source" decision with --source, confirms, and then seals its key (as the
// source) or waits for the desktop's key and opens it (as the target). Each step prints one JSON
// line {"step", ...}; the last is {"step": "done", "kind", "recoveryKey"?, "grant"?} or
// {"step": "failed", "error"}, and the exit status is 0 only for "done".

import { readFileSync } from "node:fs";
import { request as httpsRequest } from "node:https";
import { fileURLToPath } from "node:url";

const subtle = globalThis.crypto.subtle;
const encoder = new TextEncoder();

export function loadConstants(path) {
  const file = path ?? fileURLToPath(new URL("../../../../config/cloud-constants.json", import.meta.url));
  return JSON.parse(readFileSync(file, "utf8"));
}

// base64url without padding; the decoder takes either alphabet, with or without padding.
export function b64u(bytes) {
  return Buffer.from(bytes).toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}
export function fromB64(text) {
  return new Uint8Array(Buffer.from(text.replace(/-/g, "+").replace(/_/g, "/"), "base64"));
}
export function randomBytes(n) {
  return globalThis.crypto.getRandomValues(new Uint8Array(n));
}
export async function sha256(bytes) {
  return new Uint8Array(await subtle.digest("SHA-256", bytes));
}
export function hex(bytes) {
  return Buffer.from(bytes).toString("hex");
}
export async function hmac(keyBytes, message) {
  const key = await subtle.importKey("raw", keyBytes, { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
  return new Uint8Array(await subtle.sign("HMAC", key, typeof message === "string" ? encoder.encode(message) : message));
}
function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// The HTTPS side: one gateway of the service, verified against the test CA.
export class Service {
  constructor({ url, ca, adminToken } = {}) {
    this.url = new URL(url ?? process.env.QUORVEL_SYNC_URL);
    this.ca = readFileSync(ca ?? process.env.QUORVEL_SYNC_CA);
    this.adminToken = adminToken ?? process.env.QUORVEL_SYNC_ADMIN_TOKEN;
  }

  // {status, headers, json} of one request; json is undefined when the body is no JSON.
  request(method, path, body, headers = {}) {
    return new Promise((resolve, reject) => {
      const text = body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body);
      const req = httpsRequest(
        {
          host: this.url.hostname,
          port: this.url.port,
          path,
          method,
          ca: this.ca,
          headers: { Accept: "application/json", ...(text ? { "Content-Type": "application/json" } : {}), ...headers },
        },
        (res) => {
          const chunks = [];
          res.on("data", (c) => chunks.push(c));
          res.on("end", () => {
            const raw = Buffer.concat(chunks).toString("utf8");
            let json;
            try {
              json = JSON.parse(raw);
            } catch {}
            resolve({ status: res.statusCode, headers: res.headers, json, raw });
          });
        },
      );
      req.on("error", reject);
      if (text) req.write(text);
      req.end();
    });
  }

  async latestCode(email) {
    const reply = await this.request("GET", `/_test/mail?to=${encodeURIComponent(email)}`, undefined, {
      "X-Quorvel-Admin-Token": this.adminToken,
    });
    const text = reply.json.messages.at(-1).text;
    return text.match(/\b\d{6}\b/)[0];
  }

  async anonymousBearer() {
    const reply = await this.request("GET", "/neondb/auth/token/anonymous");
    return `Bearer ${reply.json.token}`;
  }
}

// Signs in through the service's own paths, reading the code from the test mail sink.
export async function signIn(service, email) {
  const sent = await service.request("POST", "/neondb/auth/email-otp/send-verification-otp", { email, type: "sign-in" });
  if (sent.status !== 200) throw new Error(`sending a code answered ${sent.status} ${sent.raw}`);
  const signedIn = await service.request("POST", "/neondb/auth/sign-in/email-otp", {
    email,
    otp: await service.latestCode(email),
  });
  if (signedIn.status !== 200) throw new Error(`signing in answered ${signedIn.status} ${signedIn.raw}`);
  const cookie = String(signedIn.headers["set-cookie"]).split(";")[0];
  const token = await service.request("GET", "/neondb/auth/token", undefined, { Cookie: cookie });
  return { id: signedIn.json.user.id, email: signedIn.json.user.email, cookie, bearer: `Bearer ${token.json.token}` };
}

export class PairingError extends Error {
  constructor(status, code, message) {
    super(`${code ?? `HTTP ${status}`}: ${message ?? ""}`);
    this.status = status;
    this.code = code;
  }
}

// Signs and sends one request of "clipboard_pairing_v2"; the reply's JSON, or a PairingError.
export async function signedRequest(service, constants, { bearer, path, body, signingSecret, registerKey = false, time }) {
  const raw = JSON.stringify(body);
  const nonce = b64u(randomBytes(32));
  const at = time ?? Date.now();
  const canonical = JSON.stringify([
    constants.labels.request,
    constants.environment,
    path,
    at,
    nonce,
    hex(await sha256(encoder.encode(raw))),
  ]);
  const rpcKey = await sha256(concat(encoder.encode(constants.labels.rpcKey), new Uint8Array([0]), fromB64(signingSecret)));
  const mac = b64u(await hmac(rpcKey, canonical));
  const reply = await service.request(
    "POST",
    "/neondb/rest/v1/rpc/clipboard_pairing_v2",
    { p_key: registerKey ? b64u(rpcKey) : null, p_mac: mac, p_nonce: nonce, p_path: path, p_raw: raw, p_time: at },
    { Authorization: bearer ?? (await service.anonymousBearer()) },
  );
  rpcKey.fill(0);
  if (reply.status !== 200 || (reply.json && typeof reply.json.error === "string")) {
    throw new PairingError(reply.status, reply.json?.error, reply.json?.message ?? reply.raw);
  }
  return reply.json;
}

// The transcript both sides vouch for, and the channel key derived from it.
export function transcript(constants, state, desktopPublicKey) {
  if (!state.decision || !state.phone) throw new Error("等待手机扫码");
  const d = state.decision;
  return JSON.stringify([
    constants.labels.pairingTranscript,
    constants.environment,
    state.id,
    state.expiresAt,
    desktopPublicKey,
    state.phone.publicKey,
    d.kind ?? null,
    d.source ?? null,
    d.ownerId ?? null,
    d.sourceDeviceId ?? null,
    d.targetDeviceId ?? null,
    d.targetOwnerId ?? null,
  ]);
}

export async function channelKey(privateKey, peerPublicKey, bootstrap, transcriptText) {
  const peer = await subtle.importKey("raw", fromB64(peerPublicKey), { name: "ECDH", namedCurve: "P-256" }, true, []);
  const secret = new Uint8Array(await subtle.deriveBits({ name: "ECDH", public: peer }, privateKey, 256));
  const base = await subtle.importKey("raw", secret, "HKDF", false, ["deriveKey"]);
  secret.fill(0);
  return subtle.deriveKey(
    { name: "HKDF", hash: "SHA-256", salt: bootstrap, info: encoder.encode(transcriptText) },
    base,
    { name: "AES-GCM", length: 256 },
    false,
    ["encrypt", "decrypt"],
  );
}

// The account's vault check opened under a recovery key: true when it yields the vault label.
export async function vaultMatches(constants, vault, ownerId, keyBytes) {
  if (!vault || vault.v !== 1) return false;
  const key = await subtle.importKey("raw", keyBytes, "AES-GCM", false, ["decrypt"]);
  try {
    const plain = await subtle.decrypt(
      {
        name: "AES-GCM",
        iv: fromB64(vault.nonce),
        additionalData: encoder.encode(`${constants.environment}:${ownerId}:${constants.labels.vaultCheck}`),
      },
      key,
      fromB64(vault.ciphertext),
    );
    return new TextDecoder().decode(plain) === constants.labels.vault;
  } catch {
    return false;
  }
}

// The vault check a first device seals: the vault label under the key, in the envelope form
// {v, nonce, ciphertext} of padded standard base64.
export async function sealVault(constants, ownerId, keyBytes) {
  const key = await subtle.importKey("raw", keyBytes, "AES-GCM", false, ["encrypt"]);
  const iv = randomBytes(12);
  const sealed = await subtle.encrypt(
    { name: "AES-GCM", iv, additionalData: encoder.encode(`${constants.environment}:${ownerId}:${constants.labels.vaultCheck}`) },
    key,
    encoder.encode(constants.labels.vault),
  );
  return { v: 1, nonce: Buffer.from(iv).toString("base64"), ciphertext: Buffer.from(sealed).toString("base64") };
}

export class Phone {
  // login: the account signed in on the phone ({id, bearer}) or null; recoveryKey: its 43-character
  // key, if it has one.
  constructor(service, { login = null, recoveryKey = null, deviceId = globalThis.crypto.randomUUID(), constants } = {}) {
    this.service = service;
    this.login = login;
    this.recoveryKey = recoveryKey;
    this.deviceId = deviceId;
    this.constants = constants ?? loadConstants();
    this.state = null;
  }

  async #send(path, extra = {}, registerKey = false) {
    const body = path === "/pair/join" ? extra : { id: this.qr.pairId, side: "phone", ...extra };
    const state = await signedRequest(this.service, this.constants, {
      bearer: this.login?.bearer,
      path,
      body,
      signingSecret: this.signingSecret,
      registerKey,
    });
    if (!this.state || (state.revision ?? 0) >= (this.state.revision ?? 0)) this.state = state;
    return this.state;
  }

  // Joins the pairing of the QR text; with wrongProof it proves with a key it made up.
  async join(qrText, { wrongProof = false } = {}) {
    this.qr = JSON.parse(qrText);
    if (this.qr.v !== 2 || this.qr.environment !== this.constants.environment) throw new Error("not a pairing QR code");
    this.bootstrap = fromB64(this.qr.bootstrap);
    this.exchange = await subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, true, ["deriveBits"]);
    const signing = await subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, true, ["sign", "verify"]);
    this.signingSecret = (await subtle.exportKey("jwk", signing.privateKey)).d;
    this.token = b64u(randomBytes(32));
    const proof = await hmac(wrongProof ? randomBytes(32) : this.bootstrap, this.constants.labels.join);
    return this.#send(
      "/pair/join",
      {
        id: this.qr.pairId,
        side: "phone",
        deviceId: this.deviceId,
        ownerId: this.login?.id ?? null,
        hasKey: Boolean(this.login && this.recoveryKey),
        publicKey: b64u(new Uint8Array(await subtle.exportKey("raw", this.exchange.publicKey))),
        signingKey: b64u(new Uint8Array(await subtle.exportKey("raw", signing.publicKey))),
        tokenHash: hex(await sha256(encoder.encode(this.token))),
        proof: b64u(proof),
      },
      true,
    );
  }

  refresh() {
    return this.#send("/pair/state");
  }
  select(source) {
    return this.#send("/pair/select", { source });
  }
  // Vouches for the decision as it stands: the hello is the transcript under the QR's bootstrap.
  async hello() {
    const text = transcript(this.constants, this.state, this.qr.desktopPublicKey);
    return this.#send("/pair/hello", { hello: b64u(await hmac(this.bootstrap, text)) });
  }
  confirm() {
    return this.#send("/pair/confirm");
  }
  finish() {
    return this.#send("/pair/finish");
  }
  cancel() {
    return this.#send("/pair/cancel");
  }

  async #channel() {
    const text = transcript(this.constants, this.state, this.qr.desktopPublicKey);
    return { key: await channelKey(this.exchange.privateKey, this.qr.desktopPublicKey, this.bootstrap, text), text };
  }

  // As the source: seals the recovery key for the desktop and sends it.
  async sealKey() {
    const { key, text } = await this.#channel();
    const iv = randomBytes(12);
    const plain = fromB64(this.recoveryKey);
    const sealed = new Uint8Array(await subtle.encrypt({ name: "AES-GCM", iv, additionalData: encoder.encode(text) }, key, plain));
    plain.fill(0);
    return this.#send("/pair/key", { envelope: { v: 1, nonce: b64u(iv), ciphertext: b64u(sealed) } });
  }

  // As the target: opens the desktop's envelope and checks the key against the account's vault;
  // the recovery key's text.
  async openKey() {
    if (!this.state.envelope) throw new Error("no key yet");
    const { key, text } = await this.#channel();
    const opened = new Uint8Array(
      await subtle.decrypt(
        { name: "AES-GCM", iv: fromB64(this.state.envelope.nonce), additionalData: encoder.encode(text) },
        key,
        fromB64(this.state.envelope.ciphertext),
      ),
    );
    try {
      if (!(await vaultMatches(this.constants, this.state.vault, this.state.decision.ownerId, opened))) {
        throw new Error("恢复密钥校验失败");
      }
      this.recoveryKey = b64u(opened);
      return this.recoveryKey;
    } finally {
      opened.fill(0);
    }
  }

  // A data request under the temporary grant this pairing gave the phone.
  grantData(channel, action, data) {
    return signedRequest(this.service, this.constants, {
      path: "/grant/data",
      body: { action, channel, data, id: this.qr.pairId, token: this.token },
      signingSecret: this.signingSecret,
    });
  }
}

// The program: one pairing from the phone's side, as described at the top.
async function main(argv) {
  const options = { timeoutMs: 60000 };
  for (let i = 1; i < argv.length; ++i) {
    const name = argv[i];
    if (name === "--wrong-proof") options.wrongProof = true;
    else if (["--qr", "--email", "--key", "--source", "--timeout-ms"].includes(name)) options[name.slice(2)] = argv[++i];
    else throw new Error(`unknown argument ${name}`);
  }
  if (argv[0] !== "pair" || !options.qr) throw new Error("usage: phone.mjs pair --qr QR_TEXT [options]");
  const say = (line) => process.stdout.write(`${JSON.stringify(line)}\n`);
  const service = new Service();
  const login = options.email ? await signIn(service, options.email) : null;
  const phone = new Phone(service, { login, recoveryKey: options.key ?? null });
  let state = await phone.join(options.qr, { wrongProof: options.wrongProof });
  say({ step: "joined", decision: state.decision });
  const deadline = Date.now() + Number(options["timeout-ms"] ?? options.timeoutMs);
  const wait = () => new Promise((r) => setTimeout(r, 200));
  if (state.decision.kind === "choose-source") {
    if (!options.source) throw new Error("the decision asks for --source");
    state = await phone.select(options.source);
    say({ step: "selected", decision: state.decision });
  }
  const kind = state.decision.kind;
  if (kind === "noop" || kind === "blocked") return say({ step: "done", kind });
  await phone.hello();
  await phone.confirm();
  say({ step: "confirmed" });
  const source = state.decision.source;
  while (Date.now() < deadline) {
    state = await phone.refresh();
    if (state.state === "cancelled") throw new Error("配对已取消");
    if (source === "phone" && state.confirmations.desktop && !state.envelope) {
      state = await phone.sealKey();
      say({ step: "sealed" });
    }
    if (source === "phone" && state.state === "consumed") return say({ step: "done", kind });
    if (source === "desktop" && state.envelope) {
      const recoveryKey = await phone.openKey();
      await phone.finish();
      return say({ step: "done", kind, recoveryKey, ...(state.receipt ? { grant: state.receipt } : {}) });
    }
    await wait();
  }
  throw new Error("the desktop did not finish in time");
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  main(process.argv.slice(2)).catch((error) => {
    process.stdout.write(`${JSON.stringify({ step: "failed", error: error.code ?? error.message })}\n`);
    process.exit(1);
  });
}
