// Sending a list of commands through the library: in order, a stop at the
// first that fails with the reason as a value, and the lists that messages
// show.
#include "send.hpp"
#include "pty.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace {

using orvane::cli::Request;

// The name must be one in the command table, as the pointer that find returns goes into the
// request unchecked. Values are in the command's own order: for "set", {1, 3} is relay 3 on
// address 1.
Request request(std::string_view name, orvane::commands::Values values = {}) {
    return {orvane::commands::find(name), values};
}

// Builds the expected bytes with the library's own packet function, so these tests check which
// packets go out and in what order, not how a packet is encoded. A vector lets several be joined
// into one expected stream.
std::vector<std::uint8_t> packet(int a, int c, int p) {
    const orvane::Packet pk = orvane::packet(a, c, p);
    return {pk.begin(), pk.end()};
}

TEST(SendAll, SendsEveryCommandInOrder) {
    orvane::test::PtyPair pty;
    orvane::Port port(pty.path());
    const std::vector<Request> requests = {request("set", {1, 3}), request("estop")};
    const orvane::cli::Sent sent = orvane::cli::send_all(port, requests);
    EXPECT_EQ(sent.done, 2u);
    EXPECT_FALSE(sent.error);
    // The relay number travels as its ASCII digit, '3' and not 3, while the stop packet has plain
    // zeros. Both packets are read back as one stream, so a gap or a swap between them would show.
    std::vector<std::uint8_t> want = packet(1, 'S', '3');
    const auto stop = packet(0, 'E', 0);
    want.insert(want.end(), stop.begin(), stop.end());
    EXPECT_EQ(pty.read_exactly(want.size()), want);
}

TEST(SendAll, StopsAtTheFirstFailureAndSaysWhy) {
    orvane::test::PtyPair pty;
    orvane::Port port(pty.path());
    const std::vector<Request> requests = {request("set", {1, 1}), request("set", {1, 2}), request("set", {1, 3})};
    int calls = 0;
    // The far end goes away once the first command is out; what the
    // callback does to errno cannot change the reason.
    const orvane::cli::Sent sent = orvane::cli::send_all(port, requests, [&](const Request&) {
        ++calls;
        // Takes the whole 30-byte packet before the far end closes, so the first command has
        // surely arrived and only the second write can fail.
        EXPECT_EQ(pty.read_exactly(30), packet(1, 'S', '1'));
        pty.close_master();
        errno = 0;
    });
    // The callback runs only after a packet is written, so its count matches done. The second
    // write fails with EIO and the third request is never tried.
    EXPECT_EQ(sent.done, 1u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(sent.error, std::error_code(EIO, std::system_category()));
}

// Records the order of events around each packet, and refuses to begin
// the packet numbered `refuse` (from 0).
class RecordingGuard final : public orvane::cli::WriteGuard {
public:
    explicit RecordingGuard(std::size_t refuse) : refuse_(refuse) {}
    bool begin() noexcept override {
        // Uses the count before this call, and the return below then raises it, refused or not.
        // With refuse_ at 2 the first two calls log "begin" and return true; the third logs
        // "refused" and returns false.
        log += begun_ == refuse_ ? "refused " : "begin ";
        return begun_++ != refuse_;
    }
    void end() noexcept override { log += "end "; }
    std::string log;

private:
    std::size_t refuse_;
    std::size_t begun_ = 0;
};

TEST(SendAll, AGuardBracketsEachPacketAndItsReportAndCanStopBetweenPackets) {
    orvane::test::PtyPair pty;
    orvane::Port port(pty.path());
    const std::vector<Request> requests = {request("set", {1, 1}), request("set", {1, 2}), request("set", {1, 3})};
    RecordingGuard guard(2);
    const orvane::cli::Sent sent =
        orvane::cli::send_all(port, requests, [&](const Request&) { guard.log += "sent "; }, &guard);
    // The report comes before end, so the guard is still held while the callback runs. A refused
    // begin has no end to match it, and nothing is written or reported for that packet.
    EXPECT_EQ(guard.log, "begin sent end begin sent end refused ");
    EXPECT_EQ(sent.done, 2u);
    // No system call failed here: a refusal by the guard is itself reported as an interruption.
    EXPECT_EQ(sent.error, std::errc::interrupted);
    std::vector<std::uint8_t> want = packet(1, 'S', '1');
    const auto second = packet(1, 'S', '2');
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(pty.read_exactly(want.size()), want);
}

TEST(SendAll, AGuardIsReleasedAfterAFailedWrite) {
    orvane::test::PtyPair pty;
    orvane::Port port(pty.path());
    pty.close_master();
    const std::vector<Request> requests = {request("set", {1, 1}), request("set", {1, 2})};
    // 99 is past the end of the list, so this guard never refuses and the write is the only thing
    // that can fail. The empty callback means no report is wanted.
    RecordingGuard guard(99);
    const orvane::cli::Sent sent = orvane::cli::send_all(port, requests, {}, &guard);
    // end must follow a begin that succeeded even when the write fails, or the guard would stay
    // held. The second packet is not begun at all.
    EXPECT_EQ(guard.log, "begin end ");
    EXPECT_EQ(sent.done, 0u);
    EXPECT_EQ(sent.error, std::error_code(EIO, std::system_category()));
}

TEST(OpenPort, GivesThePortOrTheReason) {
    orvane::test::PtyPair pty;
    orvane::cli::OpenedPort opened = orvane::cli::open_port(pty.path());
    ASSERT_TRUE(opened.port.has_value()) << opened.error.message();
    EXPECT_FALSE(opened.error);

    // A path that cannot be opened gives an empty port and the system's error code as a value, so
    // the caller needs no try block.
    const orvane::cli::OpenedPort missing = orvane::cli::open_port("/nonexistent/port");
    EXPECT_FALSE(missing.port.has_value());
    EXPECT_EQ(missing.error, std::error_code(ENOENT, std::system_category()));
}

TEST(DescribeList, ShortensLongLists) {
    const std::vector<Request> relays(100'000, request("set", {1, 3}));
    const std::string one = "set relay 3 on address 1";
    struct Case {
        std::size_t size;
        std::string says;
    };
    // Up to eight entries are listed in full. From nine on, three are kept at each end and the
    // rest are counted: 9 - 6 = 3 more, 100000 - 6 = 99994 more.
    const Case cases[] = {
        {0, "nothing"},
        {1, one},
        {8, one + ", " + one + ", " + one + ", " + one + ", " + one + ", " + one + ", " + one + ", " + one},
        {9, one + ", " + one + ", " + one + ", ... 3 more ..., " + one + ", " + one + ", " + one},
        {100'000, one + ", " + one + ", " + one + ", ... 99994 more ..., " + one + ", " + one + ", " + one},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvane::cli::describe_list(std::span(relays).first(c.size)), c.says) << c.size;
    }
}

TEST(DescribeList, KeepsTheOrderAtBothEnds) {
    std::vector<Request> requests;
    requests.reserve(20);
    // Each request has its own address, so a repeated or reversed end would show, which the equal
    // entries of the test above cannot reveal. Of 20, addresses 3 to 16 are the 14 left out.
    for (int address = 0; address < 20; ++address) {
        requests.push_back(request("clear", {address, 8}));
    }
    EXPECT_EQ(orvane::cli::describe_list(requests),
              "clear relay 8 on address 0, clear relay 8 on address 1, clear relay 8 on address 2, ... 14 more ..., "
              "clear relay 8 on address 17, clear relay 8 on address 18, clear relay 8 on address 19");
}

} // namespace
