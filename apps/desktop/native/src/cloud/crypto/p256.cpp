/*
 * Does P-256 key generation, key agreement and ECDSA through OpenSSL, turning raw byte encodings
 * into EVP keys and the results back into raw bytes. Private scalars pass p256_normalize_scalar()
 * first, then scalar_number(), public_of() and make_key() build the key objects from them. Public
 * keys from outside pass decode_point() before make_key() sees them. OpenSSL handles sit in Owned
 * pointers so that early returns free them, and the curve group is the one object that calls
 * share.
 */
#include "cloud/crypto/p256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <memory>

#include "cloud/crypto/random_source.hpp"
#include "quorvel/support/try.hpp"

namespace quorvel::crypto {
namespace {

// The free function is part of the type, so the pointer carries no extra state and a free function
// for another type does not compile.
template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
// unique_ptr skips the deleter on null, so a failed allocation can be wrapped first and tested
// afterwards. Number uses BN_clear_free, which zeroes the digits, because it holds private
// scalars.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

using Group = Owned<EC_GROUP, EC_GROUP_free>;
using Point = Owned<EC_POINT, EC_POINT_free>;
using Number = Owned<BIGNUM, BN_clear_free>;
using NumberContext = Owned<BN_CTX, BN_CTX_free>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using KeyContext = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using DigestContext = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using ParamBuilder = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using Signature = Owned<ECDSA_SIG, ECDSA_SIG_free>;

constexpr char curve_name[] = "prime256v1";

// Tags the error as invalid_input, which sets bad caller data apart from the allocation and
// library failures that go through plain fail().
std::unexpected<Error> refused(std::string text) {
    return fail(std::move(text), ErrorKind::invalid_input);
}

// Built on the first call under the thread-safe initialization of a local static, then only read.
const EC_GROUP& group() {
    static const Group g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    return *g;
}

// The point of a raw public key, checked to lie on the curve.
Result<Point> decode_point(ByteView raw) {
    // The size test comes first so that raw[0] exists. Insisting on 0x04 also turns away the
    // compressed and hybrid forms, which EC_POINT_oct2point would accept.
    if (raw.size() != p256_public_key_bytes || raw[0] != 0x04) return refused("not a P-256 public key");
    Point point(EC_POINT_new(&group()));
    NumberContext bn(BN_CTX_new());
    if (!point || !bn) return fail("out of memory");
    if (EC_POINT_oct2point(&group(), point.get(), raw.data(), raw.size(), bn.get()) != 1 ||
        EC_POINT_is_on_curve(&group(), point.get(), bn.get()) != 1) {
        return refused("not a P-256 public key");
    }
    return point;
}

Result<P256PublicKey> encode_point(const EC_POINT& point) {
    P256PublicKey raw{};
    NumberContext bn(BN_CTX_new());
    // EC_POINT_point2oct returns the bytes written, 0 on failure. Comparing with 65 also refuses
    // the point at infinity, which encodes as a single byte.
    if (!bn || EC_POINT_point2oct(&group(), &point, POINT_CONVERSION_UNCOMPRESSED, raw.data(), raw.size(),
                                  bn.get()) != raw.size()) {
        return fail("cannot encode a P-256 point");
    }
    return raw;
}

// Multiplies the curve's generator by d; the null pair leaves out the optional second term.
// Callers get d from scalar_number(), so it is in range and the result is never the point at
// infinity.
Result<P256PublicKey> public_of(const BIGNUM& d) {
    Point point(EC_POINT_new(&group()));
    NumberContext bn(BN_CTX_new());
    if (!point || !bn || EC_POINT_mul(&group(), point.get(), &d, nullptr, nullptr, bn.get()) != 1)
        return fail("cannot compute a P-256 public key");
    return encode_point(*point);
}

// An EVP key of the curve with the given private scalar (and its public point) or only a point.
Result<Key> make_key(const BIGNUM* d, ByteView public_key) {
    // The builder keeps pointers to the pushed values until OSSL_PARAM_BLD_to_param copies them,
    // so d and public_key must stay alive up to that call.
    ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve_name, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, public_key.data(),
                                         public_key.size()) != 1 ||
        (d && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1)) {
        return fail("cannot build a P-256 key");
    }
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    KeyContext ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    // EVP_PKEY_fromdata allocates the key into this pointer, and ownership passes to Key on
    // return. A null d selects the public-only form, used for peers and for verification.
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return fail("cannot build a P-256 key");
    }
    return Key(raw);
}

// The normalized copy is wiped when this returns, which leaves the scalar only in the
// self-clearing Number.
Result<Number> scalar_number(ByteView scalar) {
    QUORVEL_TRY_ASSIGN(SecretBytes normal, p256_normalize_scalar(scalar));
    Number d(BN_bin2bn(normal.data(), static_cast<int>(normal.size()), nullptr));
    if (!d) return fail("out of memory");
    return d;
}

// Recomputes the public point from the scalar, so callers need to keep only the scalar and the two
// halves cannot disagree.
Result<Key> private_key(ByteView scalar) {
    QUORVEL_TRY_ASSIGN(Number d, scalar_number(scalar));
    QUORVEL_TRY_ASSIGN(P256PublicKey pub, public_of(*d));
    return make_key(d.get(), pub);
}

}  // namespace

Result<SecretBytes> p256_normalize_scalar(ByteView scalar) {
    if (scalar.size() < 24 || scalar.size() > p256_scalar_bytes) return refused("not a P-256 private key");
    // The buffer starts zeroed and the scalar is copied to its right end: 24 bytes land at offset
    // 8, leaving eight leading zeros, so the big-endian value is unchanged.
    SecretBytes out(p256_scalar_bytes);
    std::copy(scalar.begin(), scalar.end(), out.data() + (p256_scalar_bytes - scalar.size()));
    Number d(BN_bin2bn(out.data(), static_cast<int>(out.size()), nullptr));
    if (!d) return fail("out of memory");
    // The range is 1 to order - 1. Zero and the order itself would both give the point at
    // infinity, and larger values would repeat the key of a smaller scalar.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(&group())) >= 0)
        return refused("not a P-256 private key");
    return out;
}

// Returns no error: a draw that fails normalization or gives no public key is dropped, its bytes
// wiped, and a new one is made.
P256KeyPair p256_generate() {
    // Rejection sampling: a uniform 256-bit value is below the order almost always.
    for (;;) {
        SecretBytes scalar(p256_scalar_bytes);
        random_fill(scalar.span());
        auto normal = p256_normalize_scalar(scalar.view());
        if (!normal) continue;
        auto pub = p256_public_key(normal->view());
        if (pub) return P256KeyPair{std::move(*normal), *pub};
    }
}

Result<P256PublicKey> p256_public_key(ByteView private_scalar) {
    QUORVEL_TRY_ASSIGN(Number d, scalar_number(private_scalar));
    return public_of(*d);
}

Result<SecretBytes> p256_ecdh(ByteView private_scalar, ByteView peer_public_key) {
    // Only the check matters here, the decoded point is dropped. It refuses a bad peer key as
    // invalid input before the private scalar is touched.
    QUORVEL_TRY(decode_point(peer_public_key));
    QUORVEL_TRY_ASSIGN(Key own, private_key(private_scalar));
    QUORVEL_TRY_ASSIGN(Key peer, make_key(nullptr, peer_public_key));
    KeyContext ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    // The first derive call, with a null buffer, only reports the secret's size, which must be 32
    // before the buffer is allocated. The 1 passed with the peer asks OpenSSL to validate that key
    // as well.
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1 || length != p256_scalar_bytes) {
        return refused("P-256 key agreement failed");
    }
    SecretBytes secret(length);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != p256_scalar_bytes)
        return fail("P-256 key agreement failed");
    return secret;
}

Result<P256Signature> p256_ecdsa_sign(ByteView private_scalar, ByteView message) {
    QUORVEL_TRY_ASSIGN(Key key, private_key(private_scalar));
    DigestContext ctx(EVP_MD_CTX_new());
    // The first EVP_DigestSign call reports the largest DER size; the second signs and sets length
    // to the real size, which varies with r and s. Parsing therefore goes by length, not by
    // der.size().
    std::size_t length = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1) {
        return fail("P-256 signing failed");
    }
    Bytes der(length);
    if (EVP_DigestSign(ctx.get(), der.data(), &length, message.data(), message.size()) != 1)
        return fail("P-256 signing failed");
    const unsigned char* at = der.data();
    Signature sig(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(length)));
    // Both numbers are padded on the left to 32 bytes, so an r of 31 bytes gets one zero in front
    // and s still starts at offset 32.
    P256Signature out{};
    if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32) {
        return fail("P-256 signing failed");
    }
    return out;
}

// Malformed input, a library failure and a wrong signature all come back as false, so callers
// cannot tell them apart.
bool p256_ecdsa_verify(ByteView public_key, ByteView message, ByteView signature) {
    if (signature.size() != p256_signature_bytes || !decode_point(public_key)) return false;
    auto key = make_key(nullptr, public_key);
    if (!key) return false;
    Signature sig(ECDSA_SIG_new());
    // Raw pointers because ECDSA_SIG_set0 takes ownership of both numbers when it succeeds. They
    // are freed by hand only on the path where it did not; BN_free accepts null.
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    // EVP_DigestVerify expects DER, so r and s are encoded again. With a null pointer
    // i2d_ECDSA_SIG allocates the buffer itself, which must go back through OPENSSL_free, a macro
    // and hence wrapped in a lambda.
    unsigned char* der = nullptr;
    int der_length = i2d_ECDSA_SIG(sig.get(), &der);
    if (der_length <= 0) return false;
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(
        der, [](unsigned char* p) { OPENSSL_free(p); });
    DigestContext ctx(EVP_MD_CTX_new());
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) == 1 &&
           EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_length), message.data(),
                            message.size()) == 1;
}

}  // namespace quorvel::crypto
