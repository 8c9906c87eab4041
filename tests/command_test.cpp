// The command set on a real pseudo-terminal: the exact bytes at the far end.
#include "orvane.h"
#include "orvane.hpp"
#include "pty.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

namespace {

using orvane::test::PtyPair;
using Bytes = std::vector<std::uint8_t>;

// The packet is copied into a vector because PtyPair::drain and read_exactly return vectors, and
// the comparisons need the same type on both sides.
Bytes six_times(const orvane::Frame& f) {
    const orvane::Packet p = orvane::packet(f);
    return Bytes(p.begin(), p.end());
}

// The pseudo-terminal exists before SetUp opens its slave path, and TearDown closes the handle
// while the master is still there. A fatal failure in SetUp skips the test body but not TearDown,
// hence the null check. A test that closes the handle itself must set it to null, or TearDown's
// close would fail.
class CommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        handle = OpenDevice(pty.path().c_str());
        ASSERT_NE(handle, nullptr) << pty.path();
    }
    void TearDown() override {
        if (handle != nullptr) {
            EXPECT_NE(CloseDevice(handle), 0);
        }
    }
    PtyPair pty;
    OrvaneHandle handle = nullptr;
};

struct CommandCase {
    const char* call;
    std::function<int32_t(OrvaneHandle)> send;
    // The five bytes of one copy, checksum included; the test expands them with six_times.
    orvane::Frame frame;
};

// The bytes are literals, so the table does not depend on the library's own arithmetic. The last
// byte brings the sum to 0 modulo 256: for SetRelay(1,3), 0x0D + 0x01 + 0x53 + 0x33 = 0x94, and
// 0x100 - 0x94 = 0x6C. Wide arguments keep their low byte, so address 300 (0x12C) travels as 0x2C.
const CommandCase command_cases[] = {
    {"EmergencyStop", [](OrvaneHandle h) { return EmergencyStop(h); }, {0x0D, 0x00, 0x45, 0x00, 0xAE}},
    {"DisplayAddress", [](OrvaneHandle h) { return DisplayAddress(h); }, {0x0D, 0x00, 0x44, 0x00, 0xAF}},
    {"ForceAddressReset", [](OrvaneHandle h) { return ForceAddressReset(h); }, {0x0D, 0x00, 0x46, 0x00, 0xAD}},
    {"SetRelay(1,3)", [](OrvaneHandle h) { return SetRelay(h, 1, 3); }, {0x0D, 0x01, 0x53, 0x33, 0x6C}},
    {"ClearRelay(1,3)", [](OrvaneHandle h) { return ClearRelay(h, 1, 3); }, {0x0D, 0x01, 0x43, 0x33, 0x7C}},
    {"ToggleRelay(1,3)", [](OrvaneHandle h) { return ToggleRelay(h, 1, 3); }, {0x0D, 0x01, 0x54, 0x33, 0x6B}},
    {"SetRelay(1,1)", [](OrvaneHandle h) { return SetRelay(h, 1, 1); }, {0x0D, 0x01, 0x53, 0x31, 0x6E}},
    {"SetRelay(1,8)", [](OrvaneHandle h) { return SetRelay(h, 1, 8); }, {0x0D, 0x01, 0x53, 0x38, 0x67}},
    {"SetRelay(0x1FF,2)", [](OrvaneHandle h) { return SetRelay(h, 0x1FF, 2); }, {0x0D, 0xFF, 0x53, 0x32, 0x6F}},
    {"SetAddress(1,2)", [](OrvaneHandle h) { return SetAddress(h, 1, 2); }, {0x0D, 0x01, 0x41, 0x02, 0xAF}},
    {"SetAddress(0,300)", [](OrvaneHandle h) { return SetAddress(h, 0, 300); }, {0x0D, 0x00, 0x41, 0x2C, 0x86}},
    {"SendByte(2,0xA5)", [](OrvaneHandle h) { return SendByte(h, 2, 0xA5); }, {0x0D, 0x02, 0x42, 0xA5, 0x0A}},
    {"SendByte(0,0x1FF)", [](OrvaneHandle h) { return SendByte(h, 0, 0x1FF); }, {0x0D, 0x00, 0x42, 0xFF, 0xB2}},
    {"SendChannelCmd(5,0x153,4)", [](OrvaneHandle h) { return SendChannelCmd(h, 5, 0x153, 4); }, {0x0D, 0x05, 0x53, 0x34, 0x67}},
    {"SendChannelCmd(1,0x53,3) is SetRelay(1,3)", [](OrvaneHandle h) { return SendChannelCmd(h, 1, 0x53, 3); }, {0x0D, 0x01, 0x53, 0x33, 0x6C}},
    {"SendCommand(1,0x53,0x33)", [](OrvaneHandle h) { return SendCommand(h, 1, 0x53, 0x33); }, {0x0D, 0x01, 0x53, 0x33, 0x6C}},
    {"SendCommand(-1,-1,-1)", [](OrvaneHandle h) { return SendCommand(h, -1, -1, -1); }, {0x0D, 0xFF, 0xFF, 0xFF, 0xF6}},
    {"SendCommand CR and LF as data", [](OrvaneHandle h) { return SendCommand(h, 0x0A, 0x0D, 0x0A); }, {0x0D, 0x0A, 0x0D, 0x0A, 0xD2}},
    {"SendCommand(0x11,0x13,0x7F) XON XOFF DEL pass", [](OrvaneHandle h) { return SendCommand(h, 0x11, 0x13, 0x7F); }, {0x0D, 0x11, 0x13, 0x7F, 0x50}},
};

TEST_F(CommandTest, EachCallPutsExactlyItsPacketOnTheLine) {
    for (const CommandCase& c : command_cases) {
        SCOPED_TRACE(c.call);
        EXPECT_NE(c.send(handle), 0);
        // Draining inside the loop ties the bytes to the call just made. It reads on until the
        // line falls quiet, so surplus bytes fail the comparison too.
        EXPECT_EQ(pty.drain(), six_times(c.frame));
    }
}

TEST_F(CommandTest, BadRelayAndChannelNumbersSendNothing) {
    using Numbered = int32_t (*)(OrvaneHandle, int32_t);
    // Lambdas without captures convert to plain function pointers, which lets calls of different
    // shapes share one table with only the relay or channel number left open.
    const std::pair<const char*, Numbered> calls[] = {
        {"SetRelay", [](OrvaneHandle h, int32_t n) { return SetRelay(h, 1, n); }},
        {"ClearRelay", [](OrvaneHandle h, int32_t n) { return ClearRelay(h, 1, n); }},
        {"ToggleRelay", [](OrvaneHandle h, int32_t n) { return ToggleRelay(h, 1, n); }},
        {"SendChannelCmd", [](OrvaneHandle h, int32_t n) { return SendChannelCmd(h, 1, 0x53, n); }},
        {"SendChannelCmd any command", [](OrvaneHandle h, int32_t n) { return SendChannelCmd(h, 7, 0x1234, n); }},
    };
    for (const auto& [name, call] : calls) {
        // 0 and 9 lie just outside the range 1 to 8. 0x101 has the low byte 1 and would pass if it
        // were cut to a byte before the check; 0x31 is the digit '1', which must not be taken for
        // relay 1.
        for (int32_t n : {0, 9, -1, INT_MIN, INT_MAX, 0x101, 0x31}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(n));
            EXPECT_EQ(call(handle, n), 0);
        }
    }
    // One drain after the loops covers all the refused calls, since anything sent would still be
    // waiting at the master.
    EXPECT_TRUE(pty.drain().empty());
}

TEST_F(CommandTest, EveryRelayNumberGoesOutAsItsDigit) {
    for (int32_t relay = 1; relay <= 8; ++relay) {
        ASSERT_NE(ToggleRelay(handle, 9, relay), 0);
        // The parameter is the ASCII digit, not the number: relay 8 goes out as 0x38.
        EXPECT_EQ(pty.drain(), six_times(orvane::frame(9, 'T', '0' + relay))) << relay;
    }
}

TEST_F(CommandTest, CppPortSendsTheSameBytes) {
    // The port is held exclusively, so the fixture's handle has to be closed before Port can open
    // the same path.
    ASSERT_NE(CloseDevice(handle), 0);
    handle = nullptr;
    orvane::Port port(pty.path());
    EXPECT_TRUE(port.set_relay(1, 3));
    EXPECT_TRUE(port.clear_relay(1, 3));
    // Relay 0 is refused, so the expected bytes below hold four packets for five calls.
    EXPECT_FALSE(port.toggle_relay(1, 0));
    EXPECT_TRUE(port.send_byte(2, 0xA5));
    EXPECT_TRUE(port.emergency_stop());
    Bytes expected;
    for (const auto& f : {orvane::frame(1, 'S', '3'), orvane::frame(1, 'C', '3'),
                          orvane::frame(2, 'B', 0xA5), orvane::frame(0, 'E', 0)}) {
        const Bytes b = six_times(f);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    // The length is known, 4 packets of 30 bytes, so this read ends as soon as 120 bytes are in.
    // The drain after it shows that nothing followed them.
    EXPECT_EQ(pty.read_exactly(expected.size()), expected);
    EXPECT_TRUE(pty.drain().empty());
}

TEST(Version, IsOneWithOrWithoutAPort) {
    EXPECT_EQ(GetDllVersion(), 1);
    EXPECT_EQ(orvane::dll_version(), 1);
}

TEST(NullHandle, EveryCommandFails) {
    // Clearing errno first proves that EBADF comes from this call and is not left over from an
    // earlier one.
    errno = 0;
    EXPECT_EQ(SendCommand(nullptr, 1, 2, 3), 0);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(SetRelay(nullptr, 1, 1), 0);
    EXPECT_EQ(EmergencyStop(nullptr), 0);
    EXPECT_EQ(CloseDevice(nullptr), 0);
}

} // namespace
