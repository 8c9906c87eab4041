// Sending a list of commands through the library: in order, and a stop at
// the first that fails.
#include "send.hpp"
#include "pty.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

using orvane::cli::Request;

std::vector<std::uint8_t> packet(int a, int c, int p) {
    const orvane::Packet pk = orvane::packet(a, c, p);
    return {pk.begin(), pk.end()};
}

TEST(SendAll, SendsEveryCommandInOrder) {
    orvane::test::PtyPair pty;
    orvane::Port port(pty.path());
    const std::vector<Request> requests = {{Request::Op::set, 1, 0, 3}, {Request::Op::estop, 0, 0, 0}};
    EXPECT_EQ(orvane::cli::send_all(port, requests), 2u);
    std::vector<std::uint8_t> want = packet(1, 'S', '3');
    const auto stop = packet(0, 'E', 0);
    want.insert(want.end(), stop.begin(), stop.end());
    EXPECT_EQ(pty.read_exactly(want.size()), want);
}

TEST(SendAll, StopsAtTheFirstFailure) {
    orvane::test::PtyPair pty;
    orvane::Port port(pty.path());
    const std::vector<Request> requests = {
        {Request::Op::set, 1, 0, 1}, {Request::Op::set, 1, 0, 2}, {Request::Op::set, 1, 0, 3}};
    int calls = 0;
    // The far end goes away once the first command is out.
    const std::size_t done = orvane::cli::send_all(port, requests, [&](const Request&) {
        ++calls;
        EXPECT_EQ(pty.read_exactly(30), packet(1, 'S', '1'));
        pty.close_master();
    });
    const int error = errno;
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(error, EIO);
}

TEST(Describe, SaysWhatWentOut) {
    EXPECT_EQ(orvane::cli::describe({Request::Op::set, 1, 0, 3}), "set relay 3 on address 1");
    EXPECT_EQ(orvane::cli::describe({Request::Op::send, 2, 'S', 0x33}), "command 'S' parameter 0x33 on address 2");
    EXPECT_EQ(orvane::cli::describe({Request::Op::byte, 2, 0, 0xA5}), "byte 0xA5 on address 2");
    EXPECT_EQ(orvane::cli::describe({Request::Op::estop, 0, 0, 0}), "emergency stop");
}

} // namespace
