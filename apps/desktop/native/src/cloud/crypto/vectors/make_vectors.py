#!/usr/bin/python3
"""Writes crypto-vectors.json: fixed inputs and the outputs an independent implementation (Python's
`cryptography` package, Debian's python3-cryptography) gives for the cloud client's constructions:
the recovery key text, sealed envelopes (items, device profiles, capture origins, metadata
entities, the vault check) with the plain inputs of their associated data, HKDF-SHA-256, the keyed
dedup fingerprint, the pairing (ECDH, HKDF over the transcript, the join and hello proofs, the key
envelope both ways, the vault check, the QR text and the desktop's signed requests), signed
requests and ECDSA signatures.

The constructions are written here independently of the C++ code and of the page, so that a fault
in one cannot hide in the other. The C++ test (outside_vectors_test.cpp) checks our functions
against the file, and the page's test (apps/desktop/web/test/pairing-vectors.test.mjs) runs the
page's pairing session on the pairing entries. Run by hand after a change of construction or of
config/cloud-constants.json:

    /usr/bin/python3 apps/desktop/native/src/cloud/crypto/vectors/make_vectors.py

Every input is fixed (bytes derived from seed texts by SHA-256), the ECDSA nonces included, so a run
writes the same file.
"""
import base64
import hashlib
import hmac
import json
import pathlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[6]
CONSTANTS = json.loads((ROOT / "config" / "cloud-constants.json").read_text(encoding="utf-8"))
ENVIRONMENT = CONSTANTS["environment"]
LABELS = CONSTANTS["labels"]
OWNER = "3f1e2d4c-0000-4000-8000-000000000001"


def seeded(seed: str, length: int) -> bytes:
    """`length` bytes that stand for the random bytes of a run, from a seed text."""
    out = b""
    counter = 0
    while len(out) < length:
        out += hashlib.sha256(f"{seed}/{counter}".encode()).digest()
        counter += 1
    return out[:length]


def b64u(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def compact(value) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def hexed(data: bytes) -> str:
    return data.hex()


def recovery_key_vectors():
    accepted = []
    for seed in ("recovery-key/0", "recovery-key/1"):
        key = seeded(seed, 32)
        accepted.append({"id": seed, "text": b64u(key), "key": hexed(key)})
    counting = bytes(range(32))
    accepted.append({"id": "bytes 0 to 31", "text": b64u(counting), "key": hexed(counting)})
    # White space around the text is not part of it.
    accepted.append({"id": "space before, line break after", "text": " " + b64u(counting) + "\r\n",
                     "key": hexed(counting)})
    good = b64u(counting)
    # 43 characters carry 258 bits; the last two must be zero in the one encoding of 32 bytes.
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
    last = alphabet.index(good[-1])
    stray_bits = good[:-1] + alphabet[last | 1]
    assert stray_bits != good
    refused = [
        {"id": "42 characters", "text": good[:-1], "error": "恢复密钥格式不正确，应为 43 个字符"},
        {"id": "44 characters", "text": good + "A", "error": "恢复密钥格式不正确，应为 43 个字符"},
        {"id": "standard alphabet", "text": "+" + good[1:], "error": "恢复密钥格式不正确"},
        {"id": "padding character", "text": good[:-1] + "=", "error": "恢复密钥格式不正确"},
        {"id": "leftover bits set", "text": stray_bits, "error": "恢复密钥格式不正确"},
    ]
    # A new key is its 32 random bytes in this text form.
    fresh = seeded("new-recovery-key", 32)
    return {"accepted": accepted, "refused": refused, "new": {"random": hexed(fresh), "text": b64u(fresh)}}


def owner_context(suffix: str) -> str:
    return f"{ENVIRONMENT}:{OWNER}:{suffix}"


def associated_data(case) -> str:
    """The associated data of a sealed value from what it is, in the layout every device uses: the
    environment, ":", the account, ":" and a suffix that names the value."""
    kind = case["kind"]
    if kind == "item":
        return owner_context(case["eventId"])
    if kind == "device":
        return owner_context("device:" + case["deviceId"])
    if kind == "origin":
        return owner_context("origin:" + case["digest"])
    if kind == "metadata":
        return owner_context("meta:" + case["entity"] + ":" + case["operation"])
    if kind == "vault":
        return owner_context(LABELS["vaultCheck"])
    raise ValueError(kind)


def envelope_vectors():
    key = seeded("envelope-key", 32)
    key_text = b64u(key)
    cases = []
    item_payload = compact({"item": {"kind": "text", "text": "剪贴板里的一段文字 and some ASCII"}, "v": 1})
    profile = compact({"deviceType": "laptop", "name": "书房的电脑", "platform": "Linux", "systemVersion": "12"})
    origin = compact({"capturedAt": 1765000000123, "device": "书房的电脑", "deviceId": "5b2f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d6e",
                      "fingerprint": "c0ffee" * 10 + "abcd", "source": "com.example.editor", "sourceId": "editor", "v": 1})
    shared = compact({"deleted": False, "favorite": True, "groupIds": ["g-1"], "reason": ""})
    plain = [
        ({"id": "an item under its event id", "kind": "item", "eventId": "6a1e2d4c-0000-4000-8000-000000000042"},
         item_payload.encode()),
        ({"id": "a device profile", "kind": "device", "deviceId": "5b2f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d6e"},
         profile.encode()),
        ({"id": "a capture origin under its digest", "kind": "origin", "digest": "9f" * 32}, origin.encode()),
        ({"id": "a metadata entity's change", "kind": "metadata", "entity": "e1" * 32, "operation": "17"},
         shared.encode()),
        # The vault check: a fixed label sealed under the account's scope and its own label.
        ({"id": "the vault check", "kind": "vault"}, LABELS["vault"].encode()),
        ({"id": "nothing sealed", "kind": "item", "eventId": "empty"}, b""),
    ]
    for index, (case, plaintext) in enumerate(plain):
        nonce = seeded(f"envelope-nonce/{index}", 12)
        aad = associated_data(case)
        sealed = AESGCM(key).encrypt(nonce, plaintext, aad.encode())
        envelope = compact({"v": 1, "nonce": b64(nonce), "ciphertext": b64(sealed)})
        cases.append({**case, "plaintext": hexed(plaintext), "associatedData": aad, "nonce": hexed(nonce),
                      "envelope": envelope})
    return {"key": key_text, "cases": cases}


def hkdf(ikm: bytes, salt: bytes, info: bytes, length: int) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def hkdf_vectors():
    cases = []
    # RFC 5869, A.1: the published case, also checked here against its published output.
    rfc = hkdf(bytes([0x0B] * 22), bytes(range(13)), bytes(range(0xF0, 0xFA)), 42)
    assert rfc.hex() == ("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                         "34007208d5b887185865")
    cases.append({"id": "RFC 5869 A.1", "ikm": "0b" * 22, "salt": bytes(range(13)).hex(),
                  "info": bytes(range(0xF0, 0xFA)).hex(), "okm": rfc.hex()})
    # No salt: RFC 5869 A.3 (a salt of HashLen zero bytes).
    no_salt = hkdf(bytes([0x0B] * 22), b"", b"", 42)
    assert no_salt.hex() == ("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
                             "9d201395faa4b61a96c8")
    cases.append({"id": "RFC 5869 A.3, no salt", "ikm": "0b" * 22, "salt": "", "info": "", "okm": no_salt.hex()})
    for length in (32, 255 * 32):
        ikm, salt = seeded("hkdf-ikm", 32), seeded("hkdf-salt", 32)
        info = LABELS["pairingTranscript"].encode()
        cases.append({"id": f"{length} bytes under the transcript label", "ikm": ikm.hex(), "salt": salt.hex(),
                      "info": info.hex(), "okm": hkdf(ikm, salt, info, length).hex()})
    return cases


def dedup(key: bytes, parts) -> str:
    message = LABELS["dedup"].encode() + b"".join(b"\0" + part.encode() for part in parts)
    return hmac.new(key, message, hashlib.sha256).hexdigest()


def dedup_vectors():
    key = seeded("dedup-key", 32)
    parts = [
        ("the account's item", ENVIRONMENT, OWNER, "c0ffee" * 10 + "abcd"),
        ("parts ab and c", "ab", "c", "x"),
        ("parts a and bc", "a", "bc", "x"),
        ("all parts empty", "", "", ""),
        ("text outside ASCII", ENVIRONMENT, OWNER, "指纹-ä"),
    ]
    assert len(LABELS["dedup"]) == 24
    return {"key": hexed(key),
            "cases": [{"id": name, "environment": e, "owner": o, "fingerprint": f, "digest": dedup(key, (e, o, f))}
                      for name, e, o, f in parts]}


P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def p256_private(seed: str) -> ec.EllipticCurvePrivateKey:
    scalar = int.from_bytes(seeded(seed, 32), "big") % (P256_ORDER - 1) + 1
    return ec.derive_private_key(scalar, ec.SECP256R1())


def scalar_of(key: ec.EllipticCurvePrivateKey) -> bytes:
    return key.private_numbers().private_value.to_bytes(32, "big")


def raw_public(key: ec.EllipticCurvePrivateKey) -> bytes:
    return key.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)


def rpc_key_of(secret: bytes) -> bytes:
    return hashlib.sha256(LABELS["rpcKey"].encode() + b"\0" + secret).digest()


def signed(rpc_key: bytes, path: str, raw: str, time_ms: int, nonce: str) -> str:
    body_hash = hashlib.sha256(raw.encode()).hexdigest()
    canonical = compact([LABELS["request"], ENVIRONMENT, path, time_ms, nonce, body_hash])
    return b64u(hmac.new(rpc_key, canonical.encode(), hashlib.sha256).digest())


def transcript_of(pair_id, expires_at, desktop_public, phone_public, decision) -> str:
    # Absent decision members are written as null; the target is not part of it.
    return compact([LABELS["pairingTranscript"], ENVIRONMENT, pair_id, expires_at, b64u(desktop_public),
                    b64u(phone_public)] + [decision.get(member) for member in (
                        "kind", "source", "ownerId", "sourceDeviceId", "targetDeviceId", "targetOwnerId")])


def pairing_vectors():
    """One pairing seen from the desktop: its keys, the QR code, the proofs and the channel for
    either direction, and the signed requests it sends while it is the source (their nonces are the
    bytes the page draws, in the order it draws them)."""
    desktop = p256_private("pairing-desktop-exchange")
    phone = p256_private("pairing-phone-exchange")
    signing = p256_private("pairing-desktop-signing")
    shared = desktop.exchange(ec.ECDH(), phone.public_key())
    assert shared == phone.exchange(ec.ECDH(), desktop.public_key())
    bootstrap = seeded("pairing-bootstrap", 32)
    id_random = seeded("pairing-id", 32)
    pair_id = b64u(id_random)
    token_random = seeded("pairing-token", 32)
    token = b64u(token_random)
    expires_at = 1_765_000_300_000
    desktop_device = "5b2f3c1d-8e9a-4b7c-9d0e-1f2a3b4c5d6e"
    phone_device = "7c3a4d2e-9f0b-4c8d-8e1f-2a3b4c5d6e7f"
    recovery_key = seeded("pairing-recovery-key", 32)
    context = {"deviceId": desktop_device, "environment": ENVIRONMENT, "hasKey": True, "ownerId": OWNER}

    def direction(decision, iv_seed):
        transcript = transcript_of(pair_id, expires_at, raw_public(desktop), raw_public(phone), decision)
        channel = hkdf(shared, bootstrap, transcript.encode(), 32)
        iv = seeded(iv_seed, 12)
        sealed = AESGCM(channel).encrypt(iv, recovery_key, transcript.encode())
        hello = b64u(hmac.new(bootstrap, transcript.encode(), hashlib.sha256).digest())
        return transcript, channel, hello, iv, {"v": 1, "nonce": b64u(iv), "ciphertext": b64u(sealed)}

    source_decision = {"kind": "permanent-key", "source": "desktop", "target": "phone", "ownerId": OWNER,
                       "sourceDeviceId": desktop_device}
    transcript, channel, hello, iv, key_envelope = direction(source_decision, "pairing-iv")
    join = hashlib.sha256(hmac.new(bootstrap, LABELS["join"].encode(), hashlib.sha256).digest()).hexdigest()

    # The phone as the source: its key envelope for this desktop, and the account's vault check
    # that the received key must open (standard base64, as the native side writes it).
    target_decision = {"kind": "permanent-key", "source": "phone", "target": "desktop", "ownerId": OWNER,
                       "sourceDeviceId": phone_device, "targetDeviceId": desktop_device}
    target_transcript, target_channel, target_hello, _, target_envelope = direction(target_decision,
                                                                                   "pairing-phone-iv")
    vault_nonce = seeded("pairing-vault-nonce", 12)
    vault = {"v": 1, "nonce": b64(vault_nonce), "ciphertext": b64(AESGCM(recovery_key).encrypt(
        vault_nonce, LABELS["vault"].encode(), owner_context(LABELS["vaultCheck"]).encode()))}

    rpc_key = rpc_key_of(scalar_of(signing))
    time_ms = 1_765_000_000_500
    bodies = [
        ("/pair/create", {**context, "id": pair_id, "publicKey": b64u(raw_public(desktop)),
                          "signingKey": b64u(raw_public(signing)),
                          "tokenHash": hashlib.sha256(token.encode()).hexdigest(), "joinHash": join}),
        ("/pair/confirm", {"id": pair_id, "side": "desktop"}),
        ("/pair/key", {"id": pair_id, "side": "desktop", "envelope": key_envelope}),
    ]
    requests = []
    for path, body in bodies:
        raw = compact(body)
        nonce_random = seeded(f"pairing-nonce{path}", 32)
        nonce = b64u(nonce_random)
        requests.append({"path": path, "raw": raw, "timeMs": time_ms, "nonceRandom": nonce_random.hex(),
                         "nonce": nonce, "signature": signed(rpc_key, path, raw, time_ms, nonce),
                         "requestKey": b64u(rpc_key) if path == "/pair/create" else None})
    qr = compact({"v": 2, "environment": ENVIRONMENT, "pairId": pair_id, "desktopPublicKey": b64u(raw_public(desktop)),
                  "bootstrap": b64u(bootstrap), "expiresAt": expires_at})
    return {
        "desktopScalar": scalar_of(desktop).hex(), "desktopPublicKey": raw_public(desktop).hex(),
        "phoneScalar": scalar_of(phone).hex(), "phonePublicKey": raw_public(phone).hex(),
        "signingScalar": scalar_of(signing).hex(), "signingPublicKey": raw_public(signing).hex(),
        "rpcKey": rpc_key.hex(),
        "sharedSecret": shared.hex(), "bootstrap": bootstrap.hex(), "idRandom": id_random.hex(), "id": pair_id,
        "tokenRandom": token_random.hex(), "token": token, "expiresAt": expires_at, "context": context,
        "qr": qr, "decision": source_decision, "transcript": transcript,
        "channelKey": channel.hex(), "joinHash": join, "hello": hello, "recoveryKey": recovery_key.hex(),
        "keyIv": iv.hex(), "keyEnvelope": key_envelope, "requests": requests,
        "phoneAsSource": {"decision": target_decision, "transcript": target_transcript,
                          "channelKey": target_channel.hex(), "hello": target_hello, "keyEnvelope": target_envelope,
                          "vault": vault},
    }


def signed_request_vectors():
    cases = []
    for index, (path, raw, time_ms) in enumerate([
        ("/grant/data", compact({"action": "head", "data": {}, "grantId": "grant-9"}), 1_765_000_000_123),
        ("/pair/create", compact({"id": "x", "side": "desktop", "text": "配对"}), 0),
    ]):
        secret = seeded(f"signing-secret/{index}", 32)
        rpc_key = rpc_key_of(secret)
        nonce_bytes = seeded(f"request-nonce/{index}", 32)
        nonce = b64u(nonce_bytes)
        body_hash = hashlib.sha256(raw.encode()).hexdigest()
        canonical = compact([LABELS["request"], ENVIRONMENT, path, time_ms, nonce, body_hash])
        signature = signed(rpc_key, path, raw, time_ms, nonce)
        cases.append({"id": path, "signingSecret": b64u(secret), "path": path, "raw": raw, "timeMs": time_ms,
                      "nonceRandom": nonce_bytes.hex(), "nonce": nonce, "bodyHash": body_hash,
                      "canonical": canonical, "rpcKey": rpc_key.hex(), "signature": signature})
    return cases


def ecdsa_sign_with(key: ec.EllipticCurvePrivateKey, message: bytes, k: int) -> bytes:
    """ECDSA over SHA-256 with a given nonce, so that the file stays the same from run to run:
    r is the X coordinate of k·G, s = (z + r·d) / k modulo the group order."""
    r = int.from_bytes(raw_public(ec.derive_private_key(k, ec.SECP256R1()))[1:33], "big") % P256_ORDER
    z = int.from_bytes(hashlib.sha256(message).digest(), "big")
    d = key.private_numbers().private_value
    s = pow(k, -1, P256_ORDER) * (z + r * d) % P256_ORDER
    assert r and s
    key.public_key().verify(encode_dss_signature(r, s), message, ec.ECDSA(hashes.SHA256()))
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def ecdsa_vectors():
    key = p256_private("ecdsa-key")
    cases = []
    for message in ("pairing request", "签名"):
        k = int.from_bytes(seeded("ecdsa-nonce/" + message, 32), "big") % (P256_ORDER - 1) + 1
        cases.append({"message": message.encode().hex(), "signature": ecdsa_sign_with(key, message.encode(), k).hex()})
    return {"scalar": scalar_of(key).hex(), "publicKey": raw_public(key).hex(), "cases": cases}


def main():
    vectors = {
        "about": "Written by make_vectors.py beside this file with Python's cryptography package; do not edit.",
        "environment": ENVIRONMENT,
        "labels": LABELS,
        "owner": OWNER,
        "recoveryKey": recovery_key_vectors(),
        "envelope": envelope_vectors(),
        "hkdf": hkdf_vectors(),
        "dedup": dedup_vectors(),
        "pairing": pairing_vectors(),
        "signedRequests": signed_request_vectors(),
        "ecdsa": ecdsa_vectors(),
    }
    out = HERE / "crypto-vectors.json"
    out.write_text(json.dumps(vectors, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
