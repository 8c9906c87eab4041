// The port line over a transport of the test's own: a transport that takes
// each packet at once (as a socket does) must still be paced, a failed
// write takes the port offline and the line opens it again through the
// same opener, and an opener that fails is reported and retried.
#include "core/relay_commands.hpp"
#include "line/port_line.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using orvaned::Clock;

// What the line did, from its thread.
struct Record {
    // Guards the fields below once a line exists, because the line's thread writes them while the
    // test thread reads. The tests set fail_send_at and fail_opens before they make the line, so
    // those writes need no lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> sends;
    std::vector<orvaned::JobResult> results;
    std::vector<bool> statuses;
    int opens = 0;
    int fail_send_at = -1;     // the send (0 first) that fails, or -1
    int fail_opens = 0;        // opens that fail before one succeeds

    template <class Pred>
    bool wait(Pred pred) {
        // The predicate runs with the mutex held, so it must not lock the record again. After 10 s
        // without success the result is false, and a line that hangs becomes a failed assertion
        // instead of a stuck test.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return pred(*this); });
    }
};

class FakeTransport final : public orvaned::Transport {
public:
    explicit FakeTransport(Record& record) : record_(record) {}
    std::error_code send(const orvane::commands::Request&) override {
        std::lock_guard lock(record_.mutex);
        // The number of sends so far is the index of this one, so it has to be read before the
        // push. With fail_send_at = 1 the first call sees size 0 and succeeds, the second sees 1
        // and fails. The size never equals -1, so that value fails nothing.
        const bool fails = static_cast<int>(record_.sends.size()) == record_.fail_send_at;
        record_.sends.push_back(Clock::now());
        record_.changed.notify_all();
        return fails ? std::make_error_code(std::errc::connection_reset) : std::error_code{};
    }

private:
    Record& record_;
};

// The opener and the status callback keep a reference to the record, so the record must outlive
// the line. The tests declare the record first, and it is therefore destroyed last.
std::unique_ptr<orvaned::PortLine> line_over(Record& record, std::chrono::milliseconds packet_time,
                                             std::chrono::milliseconds reopen_every = std::chrono::milliseconds(20)) {
    orvaned::PortLine::Options options;
    options.path = "fake";
    options.packet_time = packet_time;
    options.reopen_every = reopen_every;
    options.open = [&record](const std::string&) -> std::variant<std::unique_ptr<orvaned::Transport>, std::error_code> {
        std::lock_guard lock(record.mutex);
        ++record.opens;
        // Each refused open uses up one of the failures. With fail_opens = 2, opens 1 and 2 are
        // refused and the third returns a transport, which leaves opens at 3.
        if (record.fail_opens > 0) {
            --record.fail_opens;
            return std::make_error_code(std::errc::connection_refused);
        }
        return std::make_unique<FakeTransport>(record);
    };
    // The second argument runs whatever it is given at once on the calling thread, so results and
    // statuses reach the record without an event loop.
    return std::make_unique<orvaned::PortLine>(
        options, [](const std::function<void()>& f) { f(); },
        [&record](bool online, std::error_code) {
            std::lock_guard lock(record.mutex);
            record.statuses.push_back(online);
            record.changed.notify_all();
        });
}

std::vector<orvaned::Job> jobs(Record& record, int n) {
    std::vector<orvaned::Job> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // The relay number stays within 1 to 8: i = 7 gives relay 8 and i = 8 starts again at
        // relay 1.
        out.push_back({orvaned::relay_request(1, orvaned::RelayAction::on, 1 + i % 8), std::chrono::milliseconds(0),
                       [&record](const orvaned::JobResult& r) {
                           std::lock_guard lock(record.mutex);
                           record.results.push_back(r);
                           record.changed.notify_all();
                       }});
    }
    return out;
}

TEST(PortLineTransport, AWriteThatReturnsAtOnceIsStillPacedByThePacketTime) {
    Record record;
    const auto line = line_over(record, std::chrono::milliseconds(40));
    // The first status has to be in before the jobs are submitted, so that they meet a port whose
    // opening is already reported.
    ASSERT_TRUE(record.wait([](const Record& r) { return r.statuses.size() == 1; }));
    ASSERT_EQ(line->submit(jobs(record, 5)), orvaned::Admission::queued);
    ASSERT_TRUE(record.wait([](const Record& r) { return r.results.size() == 5; }));
    // Five packets leave four gaps, each measured from the start of one send to the start of the
    // next. The fake send takes next to no time, so the 40 ms can only come from the line's own
    // pacing.
    for (std::size_t i = 1; i < record.sends.size(); ++i) {
        EXPECT_GE(record.sends[i] - record.sends[i - 1], std::chrono::milliseconds(40)) << "packet " << i;
    }
}

TEST(PortLineTransport, AFailedWriteTakesThePortOfflineAndTheLineOpensItAgain) {
    Record record;
    // The first of the three jobs goes out, the second meets the failure, and the third is still
    // queued at that moment.
    record.fail_send_at = 1;
    const auto line = line_over(record, std::chrono::milliseconds(10));
    ASSERT_TRUE(record.wait([](const Record& r) { return r.statuses.size() == 1; }));
    ASSERT_EQ(line->submit(jobs(record, 3)), orvaned::Admission::queued);
    // The third status is the one for the second open, so waiting for it covers the failure and
    // the reopening together.
    ASSERT_TRUE(record.wait([](const Record& r) { return r.statuses.size() == 3; }));
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.statuses, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(record.opens, 2);
    ASSERT_EQ(record.results.size(), 3U);
    EXPECT_EQ(record.results[0].outcome, orvaned::Outcome::sent);
    EXPECT_EQ(record.results[1].outcome, orvaned::Outcome::failed);
    EXPECT_EQ(record.results[1].error, std::errc::connection_reset);
    EXPECT_EQ(record.results[2].outcome, orvaned::Outcome::offline);  // queued behind the failure
}

TEST(PortLineTransport, AnOpenerThatFailsIsReportedOfflineAndTriedAgain) {
    Record record;
    record.fail_opens = 2;
    const auto line = line_over(record, std::chrono::milliseconds(10));
    // Two opens fail but only one offline status is expected: a repeated failure is not reported
    // again, and the next report is the successful open.
    ASSERT_TRUE(record.wait([](const Record& r) { return r.statuses.size() == 2; }));
    // The line's lock is taken first where it reports (inline here), so
    // never under the record's.
    EXPECT_TRUE(line->online());
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.statuses, (std::vector<bool>{false, true}));
    EXPECT_EQ(record.opens, 3);
}

}  // namespace
