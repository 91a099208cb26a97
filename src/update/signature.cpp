// Reading the SIG: value and building the signed message; the check itself
// is the platform's (signature_posix.cpp: OpenSSL, signature_win32.cpp: CNG).
#include "update/signature.h"

#include <cstring>

#include "built_in_key.h"
#include "status/statuslog.h"
#include "text/text.h"
#include "update/keys.h"

// Here, in the object that holds the check: a program that downloads
// firmware links this object, and with it the build's key.
const UpdateKey* updateKey = kBuiltInUpdateKey;
const UpdateKey* rootKey = kBuiltInRootKey;

namespace {

// Every part of the message but the image ends with this, so no part may hold it.
constexpr char kSeparator = '\n';
constexpr char kContext[] = "VMC firmware signature 1\n";
constexpr char kPrefixEnd = '/';
// The identity is 118 hexadecimal digits; a longer prefix begins none.
constexpr size_t kMaxPrefixDigits = 118;
constexpr size_t kSignatureDigits = 2 * kRawSignatureBytes;

int upperHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// PREFIX "/" 128 digits, upper-case hexadecimal as the server sends them.
bool parseSignature(const char* value, size_t* prefixLength,
                    unsigned char raw[kRawSignatureBytes]) {
    const char* slash = std::strchr(value, kPrefixEnd);
    if (slash == nullptr) return false;
    size_t prefix = static_cast<size_t>(slash - value);
    if (prefix > kMaxPrefixDigits) return false;
    for (size_t i = 0; i < prefix; i++)
        if (upperHexDigit(value[i]) < 0) return false;
    const char* digits = slash + 1;
    if (std::strlen(digits) != kSignatureDigits) return false;
    for (size_t i = 0; i < kRawSignatureBytes; i++) {
        int hi = upperHexDigit(digits[2 * i]), lo = upperHexDigit(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        raw[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    *prefixLength = prefix;
    return true;
}

}  // namespace

const char* to_string(SignatureResult r) {
    switch (r) {
        case kSignatureOk:
            return "ok";
        case kSignatureMissing:
            return "no signature";
        case kSignatureMalformed:
            return "malformed signature";
        case kSignatureBad:
            return "signature does not verify";
        case kSignatureOtherDevice:
            return "signed for another device";
        case kSignatureError:
            return "cryptography failed";
    }
    return "?";
}

SignatureResult checkFirmwareSignature(const UpdateKey& key, const char* id, const char* type,
                                       const char* version, const unsigned char* image,
                                       size_t imageLength, const char* signature) {
    if (signature == nullptr || signature[0] == 0) return kSignatureMissing;
    size_t prefixLength = 0;
    unsigned char raw[kRawSignatureBytes];
    if (!parseSignature(signature, &prefixLength, raw)) return kSignatureMalformed;
    // A separator inside a value would let one message be read as another;
    // the publisher never signs such values.
    if (std::strchr(type, kSeparator) != nullptr || std::strchr(version, kSeparator) != nullptr)
        return kSignatureBad;

    const char separator[] = {kSeparator};
    const SignedPart parts[] = {
        {kContext, sizeof kContext - 1},
        {signature, prefixLength},
        {separator, 1},
        {type, std::strlen(type)},
        {separator, 1},
        {version, std::strlen(version)},
        {separator, 1},
        {image, imageLength},
    };
    switch (verifyP256Sha256(key, parts, sizeof parts / sizeof parts[0], raw)) {
        case kVerifyOk:
            break;
        case kVerifyBad:
            return kSignatureBad;
        default:
            return kSignatureError;
    }
    // Genuine, but is it meant for this VMC?
    if (std::strlen(id) < prefixLength || std::strncmp(id, signature, prefixLength) != 0)
        return kSignatureOtherDevice;
    return kSignatureOk;
}

const char* signatureRefusal(SignatureResult r) {
    switch (r) {
        case kSignatureMissing:
            return text(Text::NoSignature);
        case kSignatureOtherDevice:
            return text(Text::OtherDevice);
        default:
            return text(Text::BadSignature);
    }
}

bool firmwareSignatureAccepted(StatusLog& log, const char* id, const char* type,
                               const char* version, const unsigned char* image, size_t imageLength,
                               const char* signature) {
    if (updateKey == nullptr) return true;  // built without a key: as before
    SignatureResult r =
        checkFirmwareSignature(*updateKey, id, type, version, image, imageLength, signature);
    if (r == kSignatureOk) return true;
    log.cLog(signatureRefusal(r));
    return false;
}
