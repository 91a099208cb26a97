// The header that builds a key into the updating core (as VMC_UPDATE_PUBKEY
// configures it) holds the point of the PEM file, uncompressed.
#include <gtest/gtest.h>

#include <cstring>

#include "built_in_key.h"
#include "test_update_key.h"

namespace {

TEST(BuiltInKey, IsThePemFilesPoint) {
    ASSERT_NE(kBuiltInUpdateKey, nullptr);
    EXPECT_EQ(std::memcmp(kBuiltInUpdateKey->point, kTestUpdateKey.point, kUpdateKeyBytes), 0);
    EXPECT_EQ(kBuiltInUpdateKey->point[0], 0x04);  // uncompressed
}

}  // namespace
