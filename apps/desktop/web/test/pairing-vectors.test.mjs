// The page's pairing session against fixed vectors that another implementation wrote
// (apps/desktop/native/src/cloud/crypto/vectors/make_vectors.py, on Python's cryptography package):
// bundled from its source and run in Node on WebCrypto, with the vectors' keys as its generated
// keys, the vectors' bytes as its random draws and a stand-in for the native side. What it sends
// and hands over must be the generator's bytes: the join hash, the QR text, the signed requests
// under the pairing's request key, the key envelope sealed under the channel key and the
// transcript; as the target, it must accept the phone's proof, open the phone's envelope, check
// the key against the vault under its associated data and install exactly that key.
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { build } from 'esbuild';

const vectors = JSON.parse(
  await readFile(new URL('../../native/src/cloud/crypto/vectors/crypto-vectors.json', import.meta.url), 'utf8'),
);
const constants = JSON.parse(await readFile(new URL('../../../../config/cloud-constants.json', import.meta.url), 'utf8'));
const pairing = vectors.pairing;
const hex = (text) => new Uint8Array(Buffer.from(text, 'hex'));
const b64u = (bytes) => Buffer.from(bytes).toString('base64url');
const requestVector = (path) => pairing.requests.find((request) => request.path === path);

// The random draws the page makes, in order; past the scripted ones the platform's own.
const platform = globalThis.crypto;
const draws = [];
// The key pairs the page generates: the vectors' exchange and signing keys.
async function keyPair(algorithm, scalar, publicKey, privateUsages, publicUsages) {
  const point = hex(publicKey);
  const jwk = {
    kty: 'EC',
    crv: 'P-256',
    x: b64u(point.subarray(1, 33)),
    y: b64u(point.subarray(33)),
    d: b64u(hex(scalar)),
    ext: true,
  };
  return {
    privateKey: await platform.subtle.importKey('jwk', jwk, algorithm, true, privateUsages),
    publicKey: await platform.subtle.importKey('raw', point, algorithm, true, publicUsages),
  };
}
const generated = {
  ECDH: () => keyPair({ name: 'ECDH', namedCurve: 'P-256' }, pairing.desktopScalar, pairing.desktopPublicKey, ['deriveBits'], []),
  ECDSA: () =>
    keyPair({ name: 'ECDSA', namedCurve: 'P-256' }, pairing.signingScalar, pairing.signingPublicKey, ['sign'], ['verify']),
};
const scripted = {
  subtle: new Proxy(platform.subtle, {
    get(subtle, name) {
      if (name === 'generateKey') return (algorithm) => generated[algorithm.name]();
      const member = subtle[name];
      return typeof member === 'function' ? member.bind(subtle) : member;
    },
  }),
  getRandomValues(array) {
    const next = draws.shift();
    if (next === undefined) return platform.getRandomValues(array);
    assert.equal(array.length, next.length, 'the page draws as many random bytes as the vector has');
    array.set(next);
    return array;
  },
};

// The native side: the context, the recovery key, and the pairing service behind "cloud_pair_request".
const native = { answers: {}, requests: [], installed: [] };
globalThis.__QUORVEL_SHELL__ = true;
globalThis.__QUORVEL_IPC__ = {
  async invoke(command, args) {
    if (command === 'cloud_pair_context') return { ...pairing.context };
    if (command === 'cloud_pair_key') return b64u(hex(pairing.recoveryKey));
    if (command === 'cloud_pair_activity') return null;
    if (command === 'cloud_pair_install') {
      native.installed.push(args);
      return null;
    }
    assert.equal(command, 'cloud_pair_request');
    native.requests.push(args);
    const answer = native.answers[args.path];
    assert.ok(answer, `an answer for ${args.path}`);
    return structuredClone(answer);
  },
  register: () => 0,
  unregister: () => undefined,
};

// Bundled to a file of its own, so that a failure's stack names lines of the bundle.
const bundleDir = await mkdtemp(join(tmpdir(), 'pairing-vectors-'));
after(() => rm(bundleDir, { recursive: true, force: true }));
await build({
  entryPoints: [new URL('../src/pairing/PairingSession.ts', import.meta.url).pathname],
  bundle: true,
  outfile: join(bundleDir, 'pairing-session.mjs'),
  format: 'esm',
  platform: 'browser',
  logLevel: 'silent',
});
const { PairingSession } = await import(pathToFileURL(join(bundleDir, 'pairing-session.mjs')).href);

/** The service's pairing state at `revision` for a decision and its proof. */
const stateOf = (revision, direction, more = {}) => ({
  version: 2,
  environment: pairing.context.environment,
  id: pairing.id,
  revision,
  state: 'pending',
  expiresAt: pairing.expiresAt,
  desktop: { deviceId: pairing.context.deviceId, ownerId: pairing.context.ownerId },
  phone: { publicKey: b64u(hex(pairing.phonePublicKey)) },
  decision: direction.decision,
  hello: direction.hello,
  confirmations: {},
  ...more,
});
const confirmed = { confirmations: { desktop: true, phone: true } };

/** Runs `body` with the page's clock at the vectors' request time and its draws scripted. */
async function scriptedRun(body) {
  const now = Date.now;
  Date.now = () => pairing.requests[0].timeMs;
  Object.defineProperty(globalThis, 'crypto', { value: scripted, configurable: true, writable: true });
  draws.length = 0;
  native.requests.length = 0;
  native.installed.length = 0;
  try {
    await body();
  } finally {
    Date.now = now;
    Object.defineProperty(globalThis, 'crypto', { value: platform, configurable: true, writable: true });
  }
}

/** The pairing registered: its id, token and bootstrap drawn, then the nonce of "/pair/create". */
async function created(direction, createNonce) {
  draws.push(hex(pairing.idRandom), hex(pairing.tokenRandom), hex(pairing.bootstrap));
  if (createNonce) draws.push(hex(createNonce));
  native.answers['/pair/create'] = stateOf(1, direction);
  return PairingSession.create();
}

function assertSigned(sent, path) {
  const expected = requestVector(path);
  assert.equal(sent.path, path);
  assert.equal(sent.raw, expected.raw, `the body of ${path}`);
  assert.equal(sent.time, expected.timeMs);
  assert.equal(sent.nonce, expected.nonce);
  assert.equal(sent.signature, expected.signature, `the signature of ${path}`);
  assert.equal(sent.requestKey, expected.requestKey, `the request key sent with ${path}`);
}

// The page bundles its labels from the same file; after a change there without a new run of the
// generator, this names the cause where the other tests would only show other bytes.
test('the vectors are written for this build’s environment and labels', () => {
  const stale = 'config/cloud-constants.json changed: run make_vectors.py again';
  assert.equal(vectors.environment, constants.environment, stale);
  assert.deepEqual(vectors.labels, constants.labels, stale);
});

test('the desktop as the source: join hash, QR text, signed requests and the sealed key are the vectors’ bytes', async () => {
  await scriptedRun(async () => {
    const session = await created(pairing, requestVector('/pair/create').nonceRandom);
    const [create] = native.requests;
    assert.equal(JSON.parse(create.raw).joinHash, pairing.joinHash, 'the join hash');
    assert.equal(JSON.parse(create.raw).tokenHash, JSON.parse(requestVector('/pair/create').raw).tokenHash);
    assertSigned(create, '/pair/create');
    assert.equal(session.qr(), pairing.qr);

    // The phone's proof checks, the confirmation goes out, then the key sealed under the channel.
    native.answers['/pair/confirm'] = stateOf(2, pairing, confirmed);
    native.answers['/pair/key'] = stateOf(3, pairing, { ...confirmed, envelope: pairing.keyEnvelope });
    draws.push(hex(requestVector('/pair/confirm').nonceRandom), hex(pairing.keyIv), hex(requestVector('/pair/key').nonceRandom));
    await session.confirm();
    assert.deepEqual(
      native.requests.map((request) => request.path),
      ['/pair/create', '/pair/confirm', '/pair/key'],
    );
    assertSigned(native.requests[1], '/pair/confirm');
    assert.deepEqual(JSON.parse(native.requests[2].raw).envelope, pairing.keyEnvelope, 'the key envelope');
    assertSigned(native.requests[2], '/pair/key');
    assert.equal(draws.length, 0, 'every scripted draw taken');
    native.answers['/pair/cancel'] = stateOf(4, pairing, { ...confirmed, state: 'cancelled' });
    await session.close();
  });
});

test('the desktop as the target: the phone’s proof holds, its envelope opens, the vault check passes, that key is installed', async () => {
  const direction = pairing.phoneAsSource;
  await scriptedRun(async () => {
    const session = await created(direction, null);
    native.answers['/pair/confirm'] = stateOf(2, direction, {
      ...confirmed,
      envelope: direction.keyEnvelope,
      vault: direction.vault,
    });
    native.answers['/pair/finish'] = stateOf(3, direction, {
      ...confirmed,
      state: 'consumed',
      envelope: direction.keyEnvelope,
      vault: direction.vault,
    });
    await session.confirm();
    assert.deepEqual(
      native.requests.map((request) => request.path),
      ['/pair/create', '/pair/confirm', '/pair/finish'],
    );
    assert.deepEqual(native.installed, [
      { id: pairing.id, key: b64u(hex(pairing.recoveryKey)), token: pairing.token, signingSecret: b64u(hex(pairing.signingScalar)) },
    ]);
    await session.close();
  });
});
