// Frames and packets, built without any I/O.
#include "orvane.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <numeric>

namespace {

using orvane::Frame;

// The three arguments as the caller passes them, and the five bytes they must become.
struct FrameCase {
    const char* name;
    std::int32_t address, command, parameter;
    Frame expected;
};

// Arguments keep only their low byte: 0x1FF, 0x142 and 0x3FF become FF, 42 and FF. With 0x0D these
// add up to 0x24D, and the checksum 0xB3 brings that to 0x300, which is 0 modulo 256.
const FrameCase frame_cases[] = {
    {"set relay 3 on card 1", 1, 0x53, 0x33, {0x0D, 0x01, 0x53, 0x33, 0x6C}},
    {"emergency stop", 0, 0x45, 0, {0x0D, 0x00, 0x45, 0x00, 0xAE}},
    {"all zero", 0, 0, 0, {0x0D, 0x00, 0x00, 0x00, 0xF3}},
    {"high bits dropped", 0x1FF, 0x142, 0x3FF, {0x0D, 0xFF, 0x42, 0xFF, 0xB3}},
    {"minus one everywhere", -1, -1, -1, {0x0D, 0xFF, 0xFF, 0xFF, 0xF6}},
    {"address 256 is 0", 256, 0x53, 0x31, {0x0D, 0x00, 0x53, 0x31, 0x6F}},
    {"INT_MIN keeps low byte 0", INT_MIN, INT_MIN, INT_MIN, {0x0D, 0x00, 0x00, 0x00, 0xF3}},
    {"INT_MAX keeps low byte FF", INT_MAX, INT_MAX, INT_MAX, {0x0D, 0xFF, 0xFF, 0xFF, 0xF6}},
    {"carriage return and line feed as data", 0x0A, 0x0D, 0x0A, {0x0D, 0x0A, 0x0D, 0x0A, 0xD2}},
};

// GoogleTest finds this overload by argument lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class FrameTable : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameTable, BuildsTheFrameAndItsSixfoldPacket) {
    const FrameCase& c = GetParam();
    const Frame f = orvane::frame(c.address, c.command, c.parameter);
    EXPECT_EQ(f, c.expected);

    const orvane::Packet p = orvane::packet(c.address, c.command, c.parameter);
    for (std::size_t i = 0; i < p.size(); ++i) {
        // The remainder picks the matching byte of the frame, so packet byte 7 is held against
        // byte 2. The assertion stops at the first mismatch.
        ASSERT_EQ(p[i], c.expected[i % 5]) << "packet byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Worked, FrameTable, ::testing::ValuesIn(frame_cases),
                         [](const ::testing::TestParamInfo<FrameCase>& p) {
                             // Test names may not contain spaces, so "all zero" becomes
                             // "all_zero". Names must also stay unique after this replacement.
                             std::string n = p.param.name;
                             for (char& ch : n) {
                                 // The cast matters because isalnum is undefined for negative char
                                 // values.
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return n;
                         });

TEST(Frame, EveryFrameStartsWithCarriageReturnAndSumsToZero) {
    // Steps of 7, 5 and 3 sample the byte ranges with 37 * 52 * 86 = 165464 frames instead of 16
    // million.
    for (int a = 0; a < 256; a += 7) {
        for (int c = 0; c < 256; c += 5) {
            for (int p = 0; p < 256; p += 3) {
                const Frame f = orvane::frame(a, c, p);
                ASSERT_EQ(f[0], 0x0D);
                // The unsigned start value makes the sum run in unsigned int, so it does not wrap
                // at 256 before the remainder is taken.
                const unsigned sum = std::accumulate(f.begin(), f.end(), 0u);
                ASSERT_EQ(sum % 256, 0u) << a << ' ' << c << ' ' << p;
            }
        }
    }
}

TEST(Frame, RelayNumbersTravelAsDigits) {
    for (int relay = 1; relay <= 8; ++relay) {
        EXPECT_TRUE(orvane::valid_relay(relay));
        EXPECT_EQ(orvane::relay_digit(relay), '0' + relay);
    }
    // 0x101 would look like relay 1 if only its low byte were checked.
    for (int relay : {0, 9, -1, INT_MIN, INT_MAX, 0x101}) {
        EXPECT_FALSE(orvane::valid_relay(relay)) << relay;
    }
}

} // namespace
