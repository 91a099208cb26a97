// The packet layer: CRCs, decimal helpers, and single packets on a scripted
// link, every wait on its virtual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "scripted_link.h"
#include "wire.h"
#include "ymodem/ymodem.h"

using namespace ymodem;
using Lines = std::vector<std::string>;

TEST(Crc, Crc16CheckValueAndZeroBlock) {
    const unsigned char check[] = "123456789";
    EXPECT_EQ(crc16(check, 9), 0x31C3);
    // A block of zeros gives 0 only when the CRC starts from 0 and is not inverted at the end, so
    // this pins both choices.
    unsigned char zeros[128] = {};
    EXPECT_EQ(crc16(zeros, sizeof zeros), 0);
}

TEST(Crc, Crc16OverDataAndItsCrcIsZero) {
    Bytes p = packet(7, dataOf(1024, 3));
    // Skips the 3 header bytes and runs over 1024 data bytes plus the 2 CRC bytes. The remainder
    // is 0 only if the CRC is appended high byte first.
    EXPECT_EQ(crc16(p.data() + 3, 1026), 0);
}

TEST(Crc, Crc32CheckValueAndTable) {
    const unsigned char check[] = "123456789";
    EXPECT_EQ(crc32(check, 9), 0xCBF43926u);
    // With no input the inversions at the start and the end cancel out, leaving 0.
    EXPECT_EQ(crc32(check, 0), 0u);
    // Entries of the published table.
    EXPECT_EQ(crc_table[0], 0x00000000u);
    EXPECT_EQ(crc_table[1], 0x77073096u);
    // Index 128 has only its top bit set: seven shifts bring it down to 1, and the eighth leaves
    // the reflected polynomial itself.
    EXPECT_EQ(crc_table[128], 0xEDB88320u);
    EXPECT_EQ(crc_table[255], 0x2D02EF8Du);
}

// Leading spaces are skipped but a tab is not, and parsing stops at the first non-digit, so no
// digits gives 0. Overflow wraps modulo 2^32: 4294967296 becomes 0.
TEST(Decimal, StrToU32) {
    struct Case {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"0", 0},          {"1234", 1234},
        {"  42", 42},      {"1234 5 6", 1234},
        {"", 0},           {"x12", 0},
        {"-5", 0},         {"4294967295", 4294967295u},
        {"4294967296", 0}, {"12345678901234567890", static_cast<uint32_t>(12345678901234567890ull)},
        {"\t7", 0},        {"99abc", 99},
    };
    for (const Case& c : cases) {
        // str_to_u32 takes a pointer to writable bytes, so the literal is copied into a string
        // that is still zero-terminated.
        std::string s = c.text;
        EXPECT_EQ(str_to_u32(reinterpret_cast<unsigned char*>(s.data())), c.value)
            << '"' << c.text << '"';
    }
}

TEST(Decimal, U32ToStr) {
    struct Case {
        unsigned int value;
        const char* text;
    } cases[] = {{0, "0"}, {7, "7"}, {10, "10"}, {1234, "1234"}, {4294967295u, "4294967295"}};
    for (const Case& c : cases) EXPECT_STREQ(u32_to_str(c.value), c.text);
}

// The size must follow the whole block number, not the byte on the wire: 256 is sent as 0x00 with
// complement 0xFF, like block 0, yet carries 1024 bytes. The total is 3 + 1024 + 2 = 1029.
TEST(SendPacket, Block256IsStxWithNumberByteZero) {
    ScriptedLink link;
    Bytes data = dataOf(1024, 256);
    Bytes wire = packet(256, data);
    ASSERT_EQ(wire.size(), 1029u);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 3), (Bytes{STX, 0x00, 0xFF}));
    link.expect(wire);
    send_packet(link, data.data(), 256);
    EXPECT_TRUE(link.scriptDone());
    EXPECT_EQ(link.faults(), Lines{});  // nothing more than the packet
    EXPECT_EQ(link.now(), 0u);
}

// send_packet is given no length, so number 0 alone must select the 128-byte form.
TEST(SendPacket, Block0IsSohWith128Bytes) {
    ScriptedLink link;
    Bytes data = dataOf(128, 9);
    link.expect(packet(0, data));
    send_packet(link, data.data(), 0);
    EXPECT_TRUE(link.scriptDone());
    EXPECT_EQ(link.faults(), Lines{});
}

// result and length are read together: 0 with a positive length is a good packet, 0 with 0 is EOT,
// 0 with -1 is a cancel or stray byte, and 1 with 0 is a damaged packet.
struct RxCase {
    const char* what;
    Bytes wire;
    int result;
    int length;
};

class ReceivePacket : public ::testing::TestWithParam<RxCase> {};

TEST_P(ReceivePacket, ReportsWhatCame) {
    const RxCase& c = GetParam();
    ScriptedLink link;
    link.arrive(c.wire, 0);
    unsigned char store[kPacketStoreBytes];
    // No case expects 99, so a call that leaves length unset fails.
    int length = 99;
    int result = receive_packet(link, store, &length);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(length, c.length);
    if (c.result == 0 && c.length > 0) {
        // The store keeps the whole frame, header and CRC included, not just the data.
        EXPECT_EQ(Bytes(store, store + c.wire.size()), c.wire);
    }
    // Everything came at once: no wait ran out.
    EXPECT_EQ(link.now(), 0u);
}

// Takes p by value, so the caller's packet stays intact.
Bytes withByte(Bytes p, size_t at, uint8_t v) {
    p[at] = v;
    return p;
}

// Each damaged case changes one byte: 1028 is the last CRC byte of a 1029-byte frame, 50 lies in
// the data, and 2 is the complement, where block 1 should carry 0xFE. The 0xFF case shows that
// such bytes are not taken for the -1 of a time-out.
INSTANTIATE_TEST_SUITE_P(
    Wire, ReceivePacket,
    ::testing::Values(
        RxCase{"good1k", packet(5, dataOf(1024, 5)), 0, 1024},
        RxCase{"good128", packet(0, dataOf(128, 1)), 0, 128},
        RxCase{"ffBytes", packet(255, Bytes(1024, 0xFF)), 0, 1024}, RxCase{"eot", {EOT}, 0, 0},
        RxCase{"canCan", {CAN, CAN}, 0, -1}, RxCase{"stray", {0x41}, 0, -1},
        RxCase{"badCrcLow",
               withByte(packet(1, dataOf(1024, 1)), 1028, packet(1, dataOf(1024, 1))[1028] ^ 0x01),
               1, 0},
        RxCase{"badData",
               withByte(packet(1, dataOf(128, 1)), 50, packet(1, dataOf(128, 1))[50] ^ 0x80), 1, 0},
        // Complement wrong, CRC right: the CRC covers only the data.
        RxCase{"badComplement", withByte(packet(1, dataOf(1024, 2)), 2, 0xFF), 1, 0}),
    [](const ::testing::TestParamInfo<RxCase>& i) { return std::string(i.param.what); });

TEST(ReceivePacketTimed, CutShortAfter500BytesGivesTimeout) {
    ScriptedLink link;
    Bytes p = packet(1, dataOf(1024, 1));
    link.arrive(Bytes(p.begin(), p.begin() + 500), 0);
    unsigned char store[kPacketStoreBytes];
    int length = 99;
    EXPECT_EQ(receive_packet(link, store, &length), -1);
    EXPECT_EQ(length, 0);
    // The 501st byte's wait: at most 4 s, exactly that on this clock.
    EXPECT_EQ(link.now(), 4000u);
    EXPECT_EQ(link.trace().back(), "< none 4000 ms");
}

// What a cancel or a stray byte leaves in the store: the receiver tells CAN
// CAN from noise by it.
TEST(ReceivePacketTimed, CanConsumesExactlyOneMoreByte) {
    ScriptedLink link;
    link.arrive({CAN, 0x41, EOT}, 0);
    unsigned char store[kPacketStoreBytes];
    int length = 99;
    EXPECT_EQ(receive_packet(link, store, &length), 0);
    EXPECT_EQ(length, -1);
    EXPECT_EQ(store[0], CAN);
    EXPECT_EQ(store[1], 0x41);
    // The EOT is still there for the next call.
    EXPECT_EQ(receive_packet(link, store, &length), 0);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(link.now(), 0u);
}

TEST(ReceivePacketTimed, CanAloneEndsAfterTheWait) {
    ScriptedLink link;
    link.arrive({CAN}, 0);
    unsigned char store[kPacketStoreBytes];
    int length = 99;
    EXPECT_EQ(receive_packet(link, store, &length), 0);
    EXPECT_EQ(length, -1);
    EXPECT_EQ(store[0], CAN);
    // The store starts uninitialised, so receive_packet must itself leave something other than CAN
    // here, or a lone CAN could pass for a pair.
    EXPECT_NE(store[1], CAN);
    EXPECT_EQ(link.now(), 4000u);
}

TEST(ReceivePacketTimed, NothingGivesTimeoutAfterFourSeconds) {
    ScriptedLink link;
    unsigned char store[kPacketStoreBytes];
    int length = 99;
    EXPECT_EQ(receive_packet(link, store, &length), -1);
    // The trace holds a single entry: one wait, with no retry and nothing sent.
    EXPECT_EQ(link.trace(), Lines{"< none 4000 ms"});
}

TEST(GetChar, ByteFFIs255AndSilenceIsMinusOne) {
    ScriptedLink link;
    link.arrive({0xFF}, 300);
    // A byte widened as signed would come back as -1 and look like silence.
    EXPECT_EQ(_getchar(link, 1), 255);
    EXPECT_EQ(link.now(), 300u);
    // 1 ms time-out: 2 ms at most, nowhere near a second.
    EXPECT_EQ(_getchar(link, 0), -1);
    // The clock runs on from the earlier call: 300 + 2 = 302, and then 302 + 2000 = 2302.
    EXPECT_EQ(link.now(), 302u);
    // A whole second a wait: 2 s at most.
    EXPECT_EQ(_getchar(link, 1), -1);
    EXPECT_EQ(link.now(), 2302u);
}
