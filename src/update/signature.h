// Proof of origin for the firmware: an ECDSA P-256 signature over SHA-256,
// made by the vendor when publishing, checked against the public key that
// the updater was built with (VMC_UPDATE_PUBKEY). The signed message is
//
//   "VMC firmware signature 1\n" PREFIX "\n" TYPE "\n" VER "\n" IMAGE-TEXT
//
// and the reply carries it as "SIG:" PREFIX "/" r||s in 128 upper-case
// hexadecimal digits. PREFIX (upper-case hexadecimal, possibly empty) names
// the identities the firmware was published for.
#pragma once

class StatusLog;

#include <cstddef>

// An uncompressed P-256 point: 0x04, X, Y (32 bytes each).
constexpr size_t kUpdateKeyBytes = 65;
struct UpdateKey {
    unsigned char point[kUpdateKeyBytes];
};

// The vendor's key, the build's (VMC_UPDATE_PUBKEY), defined with the check
// itself so that every program of the build has it; null in a build without
// one, which checks no signature. Only a build sets it: no file or setting
// is read (tests change it to check both kinds of build).
extern const UpdateKey* updateKey;

enum SignatureResult : int {
    kSignatureOk = 0,           // made with the key for this image, TYPE, VER and prefix
    kSignatureMissing = 1,      // the reply has no SIG: value
    kSignatureMalformed = 2,    // not PREFIX/128 hexadecimal digits
    kSignatureBad = 3,          // does not verify: other image, TYPE, VER, prefix or key
    kSignatureOtherDevice = 4,  // verifies, but the prefix does not begin this identity
    kSignatureError = 5,        // the platform's cryptography failed (key not usable)
};
const char* to_string(SignatureResult r);

// Checks the signature value (as the SIG: line has it) for the image text
// (imageLength characters), TYPE and VER against key, and that the signed
// prefix begins the identity id.
SignatureResult checkFirmwareSignature(const UpdateKey& key, const char* id, const char* type,
                                       const char* version, const unsigned char* image,
                                       size_t imageLength, const char* signature);

// The status line that tells the technician why a signature was refused
// (any result but kSignatureOk).
const char* signatureRefusal(SignatureResult r);

// The download stage's gate, after the digest matched and before anything
// goes to the VMC: true when the updater has no key or the signature holds;
// otherwise logs the one status line that says why and gives false.
bool firmwareSignatureAccepted(StatusLog& log, const char* id, const char* type,
                               const char* version, const unsigned char* image, size_t imageLength,
                               const char* signature);

// The platform's half: verifies the 64-byte r||s over the SHA-256 of the
// parts joined, with the key's point.
struct SignedPart {
    const void* data;
    size_t length;
};
enum VerifyResult : int {
    kVerifyOk = 0,
    kVerifyBad = 1,    // the signature does not match
    kVerifyError = 2,  // the key could not be taken or the library failed
};
constexpr size_t kRawSignatureBytes = 64;
VerifyResult verifyP256Sha256(const UpdateKey& key, const SignedPart* parts, size_t count,
                              const unsigned char signature[kRawSignatureBytes]);
