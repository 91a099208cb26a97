// The firmware signature check: firmwares signed by the publisher's code at
// build time (signature_cases.h), checked with the platform's cryptography
// (libcrypto natively, CNG under Wine), and each change that must break them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "other_update_key.h"
#include "recording_view.h"
#include "signature_cases.h"
#include "test_update_key.h"
#include "update/signature.h"

namespace {

using Lines = std::vector<std::string>;

// One signed case as strings that a test may alter before checking. Only type, version and
// signature come from the case; id and image start as the same constants for each case, so a new
// SignedCase has to be signed over kSignedImage and carry a prefix that fits kSignedIdentity.
struct Firmware {
    std::string id = kSignedIdentity;
    std::string type;
    std::string version;
    std::string image = kSignedImage;
    std::string signature;

    explicit Firmware(const SignedCase& c)
        : type(c.type), version(c.version), signature(c.signature) {}

    // Reads the fields as they stand at the call, so edits made after construction count. The
    // image goes in with its length, the other fields as C strings that end at their first NUL.
    SignatureResult check(const UpdateKey& key = kTestUpdateKey) const {
        return checkFirmwareSignature(key, id.c_str(), type.c_str(), version.c_str(),
                                      reinterpret_cast<const unsigned char*>(image.data()),
                                      image.size(), signature.c_str());
    }
};

// The 128 signature digits behind the prefix and its slash.
std::string digitsOf(const std::string& value) { return value.substr(value.find('/') + 1); }

// The positive control for the refusals below: a check that refused everything would pass many of
// them, but not this one.
TEST(Signature, PublishedFirmwaresVerify) {
    for (const SignedCase* c : {&kBoard, &kDefault, &kWholeIdentity}) {
        SCOPED_TRACE(c->name);
        EXPECT_EQ(Firmware(*c).check(), kSignatureOk);
    }
    // The stranger's signature is sound, only not the vendor's.
    EXPECT_EQ(Firmware(kOtherKey).check(kOtherUpdateKey), kSignatureOk);
}

// One edit to a sound firmware and the result it must give. apply is a plain function pointer, so
// its lambdas cannot capture and must work from the Firmware alone.
struct Change {
    const char* name;
    void (*apply)(Firmware&);
    SignatureResult expected;
};

// Flips pick between two values by looking at the old one, so a flip is a real change whatever the
// constants hold. The expected results also pin a precedence: an altered prefix gives
// kSignatureBad, while an untouched signature with another id gives kSignatureOtherDevice. The
// prefix therefore counts as signed content, and the identity is only held against it once the
// signature itself verifies.
const Change kChanges[] = {
    {"image character flipped", [](Firmware& f) { f.image[17] = f.image[17] == 'A' ? 'B' : 'A'; },
     kSignatureBad},
    {"last image character flipped",
     [](Firmware& f) { f.image.back() = f.image.back() == '0' ? '1' : '0'; }, kSignatureBad},
    {"image one pair shorter", [](Firmware& f) { f.image.resize(f.image.size() - 2); },
     kSignatureBad},
    {"image one pair longer", [](Firmware& f) { f.image += "FF"; }, kSignatureBad},
    {"other TYPE", [](Firmware& f) { f.type = "XFW"; }, kSignatureBad},
    {"other VER", [](Firmware& f) { f.version = "2.11"; }, kSignatureBad},
    {"VER moved into TYPE", [](Firmware& f) { f.type += "\n" + f.version, f.version = ""; },
     kSignatureBad},
    {"other prefix, same digits", [](Firmware& f) { f.signature[5] = '3'; }, kSignatureBad},
    {"prefix dropped", [](Firmware& f) { f.signature = "/" + digitsOf(f.signature); },
     kSignatureBad},
    {"signature digit flipped",
     [](Firmware& f) { f.signature.back() = f.signature.back() == '0' ? '1' : '0'; },
     kSignatureBad},
    {"r and s swapped",
     [](Firmware& f) {
         // The 128 digits are two numbers of 64 each. Swapping the halves keeps length and
         // alphabet intact, so the value passes the form check and has to fail in the
         // verification. The literal prefix must equal kBoard's own, or the row would test two
         // changes at once.
         std::string d = digitsOf(f.signature);
         f.signature = "05A1B2/" + d.substr(64) + d.substr(0, 64);
     },
     kSignatureBad},
    {"identity of another board", [](Firmware& f) { f.id.replace(2, 6, "A1B3C3"); },
     kSignatureOtherDevice},
    {"identity shorter than the prefix", [](Firmware& f) { f.id = "05A1B"; },
     kSignatureOtherDevice},
    {"missing", [](Firmware& f) { f.signature = ""; }, kSignatureMissing},
    {"no slash", [](Firmware& f) { f.signature = digitsOf(f.signature); }, kSignatureMalformed},
    {"127 digits", [](Firmware& f) { f.signature.pop_back(); }, kSignatureMalformed},
    {"129 digits", [](Firmware& f) { f.signature += "0"; }, kSignatureMalformed},
    {"lower-case digits",
     [](Firmware& f) {
         // Lowers the letters of prefix and digits alike; 0-9 and the slash stay, so case is the
         // only difference.
         for (char& c : f.signature)
             if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
     },
     kSignatureMalformed},
    {"not hexadecimal", [](Firmware& f) { f.signature[40] = 'G'; }, kSignatureMalformed},
    {"blank behind", [](Firmware& f) { f.signature += " "; }, kSignatureMalformed},
    {"prefix not hexadecimal", [](Firmware& f) { f.signature[0] = 'X'; }, kSignatureMalformed},
    {"prefix of 119 digits", [](Firmware& f) { f.signature = f.id + "0/" + digitsOf(f.signature); },
     kSignatureMalformed},
};

// Each row starts from a fresh copy of kBoard, so changes never add up and the order of the table
// does not matter.
TEST(Signature, EveryChangeIsRefused) {
    for (const Change& c : kChanges) {
        SCOPED_TRACE(c.name);
        Firmware f(kBoard);
        c.apply(f);
        EXPECT_EQ(f.check(), c.expected) << to_string(f.check());
    }
}

// Both signatures are genuine and well formed; only the key is exchanged, once in each direction.
TEST(Signature, AnotherKeysSignatureIsRefused) {
    EXPECT_EQ(Firmware(kOtherKey).check(), kSignatureBad);
    EXPECT_EQ(Firmware(kBoard).check(kOtherUpdateKey), kSignatureBad);
}

// The prefix here spans the whole identity, so a change in its very last character must be
// noticed. A shorter prefix would not reach that far.
TEST(Signature, WholeIdentityPrefixBindsThatIdentityOnly) {
    Firmware f(kWholeIdentity);
    f.id.back() = f.id.back() == '0' ? '1' : '0';
    EXPECT_EQ(f.check(), kSignatureOtherDevice);
}

TEST(Signature, KeyThatIsNoPointVerifiesNothing) {
    // A copy, because the other tests share kTestUpdateKey.
    UpdateKey broken = kTestUpdateKey;
    broken.point[0] = 0x05;  // neither uncompressed nor any other point form
    EXPECT_EQ(Firmware(kBoard).check(broken), kSignatureError);
    // Y no longer on the curve: libcrypto refuses the key, CNG (as Wine has it)
    // takes it and refuses the signature; either way nothing verifies.
    broken = kTestUpdateKey;
    // Byte 0 is the point's form, bytes 1 to 32 are X and 33 to 64 are Y, so index 40 lies in Y,
    // and the form byte stays valid.
    broken.point[40] ^= 0x01;
    SignatureResult r = Firmware(kBoard).check(broken);
    EXPECT_TRUE(r == kSignatureError || r == kSignatureBad) << to_string(r);
}

// A program configured without VMC_UPDATE_PUBKEY (this one) has no key.
TEST(Signature, ProgramBuiltWithoutAKeyHasNone) { EXPECT_EQ(updateKey, nullptr); }

// The download stage's gate: one status line per refusal, none otherwise.
class Gate : public ::testing::Test {
protected:
    // Must be declared before log, which is initialised with its address.
    RecordingView window;
    StatusLog log{&window};
    // Taken when the fixture is constructed, before a test body replaces the global key. TearDown
    // puts it back even after a failed assertion; otherwise later tests, such as the one expecting
    // a null updateKey, would depend on the order of the run.
    const UpdateKey* saved = updateKey;
    void TearDown() override { updateKey = saved; }

    // Unlike Firmware::check, this passes no key: the gate goes by the global updateKey, so a test
    // sets that first.
    bool accepted(const Firmware& f) {
        return firmwareSignatureAccepted(log, f.id.c_str(), f.type.c_str(), f.version.c_str(),
                                         reinterpret_cast<const unsigned char*>(f.image.data()),
                                         f.image.size(), f.signature.c_str());
    }
};

// A null key switches the gate off: both a missing signature and an altered image are let through,
// and the log stays empty.
TEST_F(Gate, WithoutAKeyEverythingPassesSilently) {
    updateKey = nullptr;
    Firmware unsigned_(kBoard);
    unsigned_.signature = "";
    Firmware tampered(kBoard);
    tampered.image[0] = tampered.image[0] == 'A' ? 'B' : 'A';
    EXPECT_TRUE(accepted(unsigned_));
    EXPECT_TRUE(accepted(tampered));
    EXPECT_EQ(window.lines(), Lines{});
}

// The accepted firmware goes first, to show that a pass with a key set writes nothing either.
TEST_F(Gate, WithTheKeyEachRefusalSaysWhy) {
    updateKey = &kTestUpdateKey;
    EXPECT_TRUE(accepted(Firmware(kBoard)));
    EXPECT_EQ(window.lines(), Lines{});

    // Four causes but three texts: a tampered image and a malformed signature read the same to the
    // user. The lines are compared in full, so rewording a message means changing it here too.
    const struct {
        const char* name;
        void (*apply)(Firmware&);
        const char* line;
    } refusals[] = {
        {"missing", [](Firmware& f) { f.signature = ""; },
         "Brak podpisu oprogramowania - VMC nie zostal zmieniony"},
        {"tampered", [](Firmware& f) { f.image[3] = f.image[3] == 'A' ? 'B' : 'A'; },
         "Nieprawidlowy podpis oprogramowania - VMC nie zostal zmieniony"},
        {"malformed", [](Firmware& f) { f.signature.pop_back(); },
         "Nieprawidlowy podpis oprogramowania - VMC nie zostal zmieniony"},
        {"other board", [](Firmware& f) { f.id.replace(2, 6, "A1B3C3"); },
         "Oprogramowanie nie jest przeznaczone dla tego VMC - VMC nie zostal zmieniony"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        // The view collects lines across calls; without this the second refusal would be compared
        // with two lines.
        window.clear();
        Firmware f(kBoard);
        r.apply(f);
        EXPECT_FALSE(accepted(f));
        // Comparing with a list of one also proves that a refusal writes its line once and nothing
        // besides.
        EXPECT_EQ(window.lines(), Lines{r.line});
    }
}

}  // namespace
