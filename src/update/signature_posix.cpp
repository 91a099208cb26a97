// The signature check with OpenSSL's libcrypto (EVP).
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "update/signature.h"

namespace {

// A P-256 public key in DER (SubjectPublicKeyInfo) is this header and the point.
constexpr unsigned char kP256KeyHeader[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                            0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                            0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
constexpr size_t kScalarBytes = kRawSignatureBytes / 2;  // r, then s

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// libcrypto queues its errors per thread; a refused signature leaves none behind.
struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
};

}  // namespace

VerifyResult verifyP256Sha256(const UpdateKey& key, const SignedPart* parts, size_t count,
                              const unsigned char signature[kRawSignatureBytes]) {
    ClearErrors clearErrors;
    unsigned char spki[sizeof kP256KeyHeader + kUpdateKeyBytes];
    std::copy(kP256KeyHeader, kP256KeyHeader + sizeof kP256KeyHeader, spki);
    std::copy(key.point, key.point + kUpdateKeyBytes, spki + sizeof kP256KeyHeader);
    const unsigned char* p = spki;
    Owned<EVP_PKEY> pkey(d2i_PUBKEY(nullptr, &p, sizeof spki));
    if (!pkey) return kVerifyError;

    // libcrypto takes the signature in DER; the reply carries r and s.
    Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
    Owned<BIGNUM> r(BN_bin2bn(signature, kScalarBytes, nullptr));
    Owned<BIGNUM> s(BN_bin2bn(signature + kScalarBytes, kScalarBytes, nullptr));
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return kVerifyError;
    r.release();  // owned by sig now
    s.release();
    unsigned char* der = nullptr;
    int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    Owned<unsigned char> derOwned(der);
    if (derLength <= 0) return kVerifyError;

    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1)
        return kVerifyError;
    for (size_t i = 0; i < count; i++)
        if (EVP_DigestVerifyUpdate(ctx.get(), parts[i].data, parts[i].length) != 1)
            return kVerifyError;
    int verdict = EVP_DigestVerifyFinal(ctx.get(), der, static_cast<size_t>(derLength));
    if (verdict == 1) return kVerifyOk;
    return verdict == 0 ? kVerifyBad : kVerifyError;
}
