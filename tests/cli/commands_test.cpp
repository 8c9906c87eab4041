// The command table: every entry's library call puts exactly the entry's
// frame on the line, messages name each command, and lookups find them.
#include "command_request.hpp"
#include "pty.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace {

using orvane::commands::Request;
using orvane::commands::Values;

// The name must be one the table holds, since find returns a null pointer for others and the tests
// dereference the command. Values left out are value-initialized.
Request request(std::string_view name, Values values = {}) {
    return {orvane::commands::find(name), values};
}

// The frame builder and the library call of an entry are written apart;
// they must agree at both ends of every argument's range.
TEST(CommandTable, EachLibraryCallSendsTheEntrysFrame) {
    orvane::test::PtyPair pty;
    orvane::Port port(pty.path());
    for (const orvane::commands::Command& c : orvane::commands::table()) {
        for (const bool high : {false, true}) {
            // Each entry is sent twice, first with all its arguments at their minimum and then
            // with all at their maximum.
            Request r{&c, {}};
            for (std::size_t i = 0; i < c.arguments.size(); ++i) {
                const auto range = orvane::commands::range_of(c.arguments[i].kind);
                r.values.at(i) = high ? range.max : range.min;
            }
            // An empty error code means success, hence the false. The test stops here on a failure
            // because there would be no packet to compare below.
            ASSERT_FALSE(orvane::commands::send(port, r)) << c.name;
            const orvane::Packet want = orvane::packet(orvane::commands::frame(r));
            EXPECT_EQ(pty.read_exactly(want.size()), std::vector<std::uint8_t>(want.begin(), want.end()))
                << c.name << (high ? " at the top" : " at the bottom") << " of its ranges";
        }
    }
}

TEST(CommandTable, FramesPutEachArgumentInItsPlace) {
    struct Case {
        Request r;
        orvane::Frame frame;
    };
    // Relay and channel numbers become ASCII digits, so 3 is sent as '3', while addresses and the
    // parameter of send stay raw bytes: the new address 2 is 0x02. The send row uses 0x0D, the
    // start byte, as a command to show that it passes as plain data.
    const Case cases[] = {
        {request("set", {1, 3}), orvane::frame(1, 'S', '3')},
        {request("channel", {5, 0x99, 4}), orvane::frame(5, 0x99, '4')},
        {request("send", {1, 0x0D, 0x0A}), orvane::frame(1, 0x0D, 0x0A)},
        {request("set-address", {1, 2}), orvane::frame(1, 'A', 2)},
        {request("reset-address"), orvane::frame(0, 'F', 0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvane::commands::frame(c.r), c.frame) << c.r.command->name;
    }
}

TEST(CommandTable, DescribeSaysWhatGoesOut) {
    struct Case {
        Request r;
        const char* says;
    };
    // Addresses are written in decimal, so 0x10 reads 16. A command byte shows as a quoted letter
    // when printable and as hex otherwise, as with 0x99 and 0x0D. The parameter of send stays in
    // hex even when it is a digit: 0x33, not '3'.
    const Case cases[] = {
        {request("set", {1, 3}), "set relay 3 on address 1"},
        {request("clear", {255, 8}), "clear relay 8 on address 255"},
        {request("toggle", {0x10, 1}), "toggle relay 1 on address 16"},
        {request("channel", {5, 'S', 4}), "command 'S' channel 4 on address 5"},
        {request("channel", {5, 0x99, 1}), "command 0x99 channel 1 on address 5"},
        {request("send", {2, 'S', 0x33}), "command 'S' parameter 0x33 on address 2"},
        {request("send", {2, 0x0D, 0}), "command 0x0D parameter 0x00 on address 2"},
        {request("set-address", {1, 2}), "new address 2 on address 1"},
        {request("byte", {2, 0xA5}), "byte 0xA5 on address 2"},
        {request("estop"), "emergency stop"},
        {request("show-address"), "show address"},
        {request("reset-address"), "address reset"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvane::commands::describe(c.r), c.says);
    }
}

// Both lookups return null when nothing matches. An entry whose command byte is itself an argument
// has no letter of its own and reports '\0'.
TEST(CommandTable, LookupsByNameAndByCommandByte) {
    EXPECT_EQ(orvane::commands::find("set")->letter(), 'S');
    EXPECT_EQ(orvane::commands::find("show-address")->letter(), 'D');
    EXPECT_EQ(orvane::commands::find("send")->letter(), '\0'); // the byte is an argument
    EXPECT_EQ(orvane::commands::find("sett"), nullptr);
    EXPECT_EQ(orvane::commands::find_code('E')->name, "estop");
    EXPECT_EQ(orvane::commands::find_code('T')->operation, "toggle relay");
    EXPECT_EQ(orvane::commands::find_code(0x99), nullptr);
}

// SetRelay turns relay 9 away by returning 0 before any system call, so no system error describes
// the failure. The send function must then supply EINVAL, because an empty code would read as
// success.
TEST(CommandTable, ARefusalWithoutASystemErrorStillFails) {
    orvane::test::PtyPair pty;
    orvane::Port port(pty.path());
    // Out of the table's range, so the library itself refuses it.
    EXPECT_EQ(orvane::commands::send(port, request("set", {1, 9})), std::error_code(EINVAL, std::system_category()));
    // Nothing may have reached the line: the number is refused before the write, not after part of
    // a packet.
    EXPECT_TRUE(pty.drain().empty());
}

} // namespace
