// The signature check with CNG (bcrypt.dll, part of Windows).
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstring>

#include "update/signature.h"

namespace {

// Hashes the message parts with SHA-256 and checks the raw r||s signature over that digest against
// the caller's P-256 point. verifyP256Sha256 runs sha256 first, then rebuilds the point as a CNG
// key blob, imports it and verifies. Small owner structs hold the CNG handles, so each early
// return releases what was opened so far. Nothing is kept between calls.
constexpr NTSTATUS kStatusSuccess = 0;
constexpr NTSTATUS kStatusInvalidSignature = static_cast<NTSTATUS>(0xC000A000);
constexpr ULONG kCoordinateBytes = 32;  // X and Y of a P-256 point
constexpr ULONG kDigestBytes = 32;      // SHA-256

struct Algorithm {
    BCRYPT_ALG_HANDLE h = nullptr;
    ~Algorithm() {
        if (h) BCryptCloseAlgorithmProvider(h, 0);
    }
};
struct Key {
    BCRYPT_KEY_HANDLE h = nullptr;
    ~Key() {
        if (h) BCryptDestroyKey(h);
    }
};
struct Hash {
    BCRYPT_HASH_HANDLE h = nullptr;
    ~Hash() {
        if (h) BCryptDestroyHash(h);
    }
};

bool sha256(const SignedPart* parts, size_t count, unsigned char digest[kDigestBytes]) {
    Algorithm alg;
    // Declared after alg, so it is destroyed first, while its provider is still open.
    Hash hash;
    if (BCryptOpenAlgorithmProvider(&alg.h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != kStatusSuccess)
        return false;
    if (BCryptCreateHash(alg.h, &hash.h, nullptr, 0, nullptr, 0, 0) != kStatusSuccess) return false;
    // The digest covers the bytes as one run: "ab","c" hashes like "a","bc", so the boundaries
    // between parts must come from separators that the caller puts in.
    for (size_t i = 0; i < count; i++) {
        // BCryptHashData takes a non-const pointer but only reads
        auto* data = static_cast<PUCHAR>(const_cast<void*>(parts[i].data));
        if (BCryptHashData(hash.h, data, static_cast<ULONG>(parts[i].length), 0) != kStatusSuccess)
            return false;
    }
    return BCryptFinishHash(hash.h, digest, kDigestBytes, 0) == kStatusSuccess;
}

}  // namespace

VerifyResult verifyP256Sha256(const UpdateKey& key, const SignedPart* parts, size_t count,
                              const unsigned char signature[kRawSignatureBytes]) {
    unsigned char digest[kDigestBytes];
    if (!sha256(parts, count, digest)) return kVerifyError;

    // BCRYPT_ECCPUBLIC_BLOB: the header, then X and Y (the point without its 0x04).
    unsigned char blob[sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kCoordinateBytes];
    BCRYPT_ECCKEY_BLOB header = {BCRYPT_ECDSA_PUBLIC_P256_MAGIC, kCoordinateBytes};
    // The blob has no place for the leading format byte, so any other form is refused here as an
    // unusable key, not as a bad signature.
    if (key.point[0] != 0x04) return kVerifyError;
    std::memcpy(blob, &header, sizeof header);
    std::memcpy(blob + sizeof header, key.point + 1, 2 * kCoordinateBytes);

    Algorithm alg;
    Key k;
    if (BCryptOpenAlgorithmProvider(&alg.h, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) !=
        kStatusSuccess)
        return kVerifyError;
    if (BCryptImportKeyPair(alg.h, nullptr, BCRYPT_ECCPUBLIC_BLOB, &k.h, blob, sizeof blob, 0) !=
        kStatusSuccess)
        return kVerifyError;
    // BCryptVerifySignature takes a non-const pointer, hence the local copy.
    unsigned char raw[kRawSignatureBytes];
    std::memcpy(raw, signature, sizeof raw);
    NTSTATUS status = BCryptVerifySignature(k.h, nullptr, digest, kDigestBytes, raw, sizeof raw, 0);
    if (status == kStatusSuccess) return kVerifyOk;
    // Only a mismatch counts as kVerifyBad; any other status means that the check itself failed,
    // which checkFirmwareSignature reports as kSignatureError.
    return status == kStatusInvalidSignature ? kVerifyBad : kVerifyError;
}
