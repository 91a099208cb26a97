// A program configured with a key (as VMC_UPDATE_PUBKEY configures the
// updater) holds that key before main, as the point of the PEM file.
#include <gtest/gtest.h>

#include <cstring>

#include "test_update_key.h"
#include "update/signature.h"

namespace {

TEST(BuiltInKey, IsThePemFilesPointBeforeMain) {
    ASSERT_NE(updateKey, nullptr);
    EXPECT_EQ(std::memcmp(updateKey->point, kTestUpdateKey.point, kUpdateKeyBytes), 0);
    EXPECT_EQ(updateKey->point[0], 0x04);  // uncompressed
}

}  // namespace
