// The Windows port search: ports above COM8 that the serial device map lists
// are tried too, opened through their device name, in rising number. Runs
// under wine-run.sh, which maps every COM number (so the map lists them all)
// and wires COM11 to COM12 as it wires COM1 to COM2.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "serial/portmap.h"
#include "serial/ports.h"

namespace {
// The port list the tests search into, as a front end keeps one.
ComPortEntry coms[kComsEntries];
}  // namespace

TEST(PortSearch, TheSerialDeviceMapIsReadInRisingNumber) {
    std::vector<int> listed = listedComPorts();
    ASSERT_FALSE(listed.empty());
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end());  // each once
    for (int n : {1, 2, 9, 11, 12, 100})
        EXPECT_TRUE(std::binary_search(listed.begin(), listed.end(), n)) << "COM" << n;
}

TEST(PortSearch, PortsAboveCom8ThatTheMapListsAreTriedAndOpened) {
    std::vector<int> numbers;
    int count = DetectComPorts(
        coms,
        [](const char*, const ComPortEntry& e, void* ctx) {
            static_cast<std::vector<int>*>(ctx)->push_back(e.number);
        },
        &numbers);
    ASSERT_EQ(count, static_cast<int>(numbers.size()));
    // COM2 is the test's far end: whether a second open of it succeeds is
    // Wine's affair, not the search's.
    numbers.erase(std::remove(numbers.begin(), numbers.end(), 2), numbers.end());
    EXPECT_EQ(numbers, (std::vector<int>{1, 11, 12}));
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(coms[i].device, "COM" + std::to_string(coms[i].number));
        EXPECT_EQ(coms[i].problem, "");
    }
}
