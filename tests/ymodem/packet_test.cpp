// The packet layer: CRCs, decimal helpers, and single packets on a real pty.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pty_peer.h"
#include "serial/comport.h"
#include "ymodem/ymodem.h"

using namespace ymodem;

TEST(Crc, Crc16CheckValueAndZeroBlock) {
    const unsigned char check[] = "123456789";
    EXPECT_EQ(crc16(check, 9), 0x31C3);
    unsigned char zeros[128] = {};
    EXPECT_EQ(crc16(zeros, sizeof zeros), 0);
}

TEST(Crc, Crc16OverDataAndItsCrcIsZero) {
    Bytes p = packet(7, dataOf(1024, 3));
    EXPECT_EQ(crc16(p.data() + 3, 1026), 0);
}

TEST(Crc, Crc32CheckValueAndTable) {
    const unsigned char check[] = "123456789";
    EXPECT_EQ(crc32(check, 9), 0xCBF43926u);
    EXPECT_EQ(crc32(check, 0), 0u);
    // Entries of the published table.
    EXPECT_EQ(crc_table[0], 0x00000000u);
    EXPECT_EQ(crc_table[1], 0x77073096u);
    EXPECT_EQ(crc_table[128], 0xEDB88320u);
    EXPECT_EQ(crc_table[255], 0x2D02EF8Du);
}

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

TEST(SendPacket, Block256IsStxWithNumberByteZero) {
    PtyPeer peer;
    Bytes data = dataOf(1024, 256);
    auto done = onThread([&] { send_packet(*comPort, data.data(), 256); });
    done.get();
    Bytes wire = peer.read(1029);
    ASSERT_EQ(wire.size(), 1029u);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 3), (Bytes{STX, 0x00, 0xFF}));
    EXPECT_EQ(wire, packet(256, data));
    EXPECT_TRUE(peer.readQuiet(100).empty());
}

TEST(SendPacket, Block0IsSohWith128Bytes) {
    PtyPeer peer;
    Bytes data = dataOf(128, 9);
    onThread([&] { send_packet(*comPort, data.data(), 0); }).get();
    EXPECT_EQ(peer.read(133), packet(0, data));
    EXPECT_TRUE(peer.readQuiet(100).empty());
}

struct RxCase {
    const char* what;
    Bytes wire;
    int result;
    int length;
};

class ReceivePacket : public ::testing::TestWithParam<RxCase> {};

TEST_P(ReceivePacket, ReportsWhatCame) {
    const RxCase& c = GetParam();
    PtyPeer peer;
    peer.send(c.wire);
    unsigned char store[kPacketStoreBytes];
    int length = 99;
    int result = onThread([&] { return receive_packet(*comPort, store, &length); }).get();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(length, c.length);
    if (c.result == 0 && c.length > 0) {
        EXPECT_EQ(Bytes(store, store + c.wire.size()), c.wire);
    }
}

Bytes withByte(Bytes p, size_t at, uint8_t v) {
    p[at] = v;
    return p;
}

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
    PtyPeer peer;
    Bytes p = packet(1, dataOf(1024, 1));
    peer.send(Bytes(p.begin(), p.begin() + 500));
    unsigned char store[kPacketStoreBytes];
    int length = 99;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(onThread([&] { return receive_packet(*comPort, store, &length); }).get(), -1);
    EXPECT_EQ(length, 0);
    // One byte's wait is at most 4 s; a generous bound on a busy machine.
    EXPECT_GE(msSince(t0), 1500);
    EXPECT_LT(msSince(t0), 12000);
}

TEST(ReceivePacketTimed, CanConsumesExactlyOneMoreByte) {
    PtyPeer peer;
    peer.send({CAN, 0x41, EOT});
    unsigned char store[kPacketStoreBytes];
    int length = 99;
    EXPECT_EQ(onThread([&] { return receive_packet(*comPort, store, &length); }).get(), 0);
    EXPECT_EQ(length, -1);
    // The EOT is still there for the next call.
    EXPECT_EQ(onThread([&] { return receive_packet(*comPort, store, &length); }).get(), 0);
    EXPECT_EQ(length, 0);
}

TEST(ReceivePacketTimed, CanAloneEndsAfterTheWait) {
    PtyPeer peer;
    peer.send({CAN});
    unsigned char store[kPacketStoreBytes];
    int length = 99;
    EXPECT_EQ(onThread([&] { return receive_packet(*comPort, store, &length); }).get(), 0);
    EXPECT_EQ(length, -1);
}

TEST(ReceivePacketTimed, NothingGivesTimeoutAfterAboutFourSeconds) {
    PtyPeer peer;
    unsigned char store[kPacketStoreBytes];
    int length = 99;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(onThread([&] { return receive_packet(*comPort, store, &length); }).get(), -1);
    EXPECT_GE(msSince(t0), 3000);
    EXPECT_LT(msSince(t0), 12000);
}

TEST(GetChar, ByteFFIs255AndSilenceIsMinusOne) {
    PtyPeer peer;
    peer.send({0xFF});
    EXPECT_EQ(onThread([] { return _getchar(*comPort, 1); }).get(), 255);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(onThread([] { return _getchar(*comPort, 0); }).get(), -1);
    EXPECT_LT(msSince(t0), 1000);  // 1 ms time-out: 2 ms at most, nowhere near a second
}
