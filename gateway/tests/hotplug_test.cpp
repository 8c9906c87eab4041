// Hot-plug: which configured ports udev's messages concern, the messages
// the kernel really sends (announced through a tty's uevent file), and the
// port line's answers to them. No device is opened but pseudo-terminals;
// the devices that messages name are only looked at with stat().
#include "line/hotplug.hpp"
#include "line/port_line.hpp"
#include "core/relay_commands.hpp"

#include <pty.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using orvane::serial_ports::DeviceEvent;
using orvaned::PortDevices;
using Action = DeviceEvent::Action;
using Ports = std::vector<std::size_t>;

dev_t device_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_rdev;
}

DeviceEvent message(Action action, dev_t device) {
    DeviceEvent event;
    event.action = action;
    event.device = device;
    return event;
}

// A folder of its own under the system's temporary folder, removed after.
class Scratch {
public:
    Scratch() : path_(fs::temp_directory_path() / ("orvaned-hotplug-" + std::to_string(::getpid()))) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    // A symlink at NAME leading to `target` (replaced if there), as udev
    // makes /dev/serial/by-id names.
    std::string link(const std::string& name, const std::string& target) const {
        const fs::path at = path_ / name;
        std::error_code ignored;
        fs::remove(at, ignored);
        fs::create_symlink(target, at);
        return at.string();
    }
    [[nodiscard]] fs::path path() const { return path_; }

private:
    fs::path path_;
};

TEST(PortDevices, MatchesEachMessageToThePortsItConcerns) {
    Scratch scratch;
    // Character devices that are there on any Linux machine; their numbers
    // stand for adapters coming and going.
    const std::string null = "/dev/null";
    const std::string zero = "/dev/zero";
    const dev_t null_dev = device_of(null);
    const dev_t zero_dev = device_of(zero);
    const std::string by_id = scratch.link("by-id-name", null);  // a stable name for the same device
    std::ofstream(scratch.path() / "plain") << "not a device";
    PortDevices devices({null, by_id, zero, (scratch.path() / "plain").string(), "/nonexistent/ttyUSB9"});

    struct Case {
        const char* what;
        Action action;
        dev_t device;
        Ports gone;
        Ports back;
    };
    const std::vector<Case> cases = {
        {"removal of a device: every port whose path led to it", Action::removed, null_dev, {0, 1}, {}},
        {"addition: every port whose path leads to it now", Action::added, null_dev, {}, {0, 1}},
        {"another device's addition", Action::added, zero_dev, {}, {2}},
        {"a change is neither", Action::other, null_dev, {}, {}},
        {"a device no port leads to", Action::removed, makedev(188, 99), {}, {}},
        {"a message without a device number", Action::removed, 0, {}, {}},
    };
    for (const Case& c : cases) {
        const PortDevices::Concerned got = devices.on_event(message(c.action, c.device));
        EXPECT_EQ(got.gone, c.gone) << c.what;
        EXPECT_EQ(got.back, c.back) << c.what;
    }
}

// An adapter replugged comes back under another ttyUSBn: its by-id name
// then leads to a new device. Removal is matched by what the name led to
// before (the removed device no longer resolves), addition by where it
// leads at the time of the message.
TEST(PortDevices, FollowsAStableNameToTheDeviceItLeadsToNow) {
    Scratch scratch;
    const std::string by_id = scratch.link("usb-adapter", "/dev/null");
    PortDevices devices({by_id});
    scratch.link("usb-adapter", "/nonexistent/ttyUSB0");  // unplugged: udev removes the name first
    EXPECT_EQ(devices.on_event(message(Action::removed, device_of("/dev/null"))).gone, Ports{0});
    scratch.link("usb-adapter", "/dev/zero");  // back as another device
    EXPECT_EQ(devices.on_event(message(Action::added, device_of("/dev/null"))).back, Ports{});
    EXPECT_EQ(devices.on_event(message(Action::added, device_of("/dev/zero"))).back, Ports{0});
    EXPECT_EQ(devices.on_event(message(Action::removed, device_of("/dev/zero"))).gone, Ports{0});
}

// The kernel's own messages, announced for a real tty through its uevent
// file: only an announcement, nothing is done to the device. A removal is
// announced only where no udevd runs, since udevd and the service manager
// would act on it.
TEST(HotPlug, RealKernelMessagesReachThePortTheyConcern) {
    const std::string tty = "ttyS0";
    const std::string uevent = "/sys/class/tty/" + tty + "/uevent";
    if (::access(uevent.c_str(), W_OK) != 0) {
        GTEST_SKIP() << uevent << " cannot be written here (not root, or no such tty)";
    }
    Scratch scratch;
    orvane::test::PtyPair pty;
    boost::asio::io_context io;
    Ports gone;
    Ports back;
    orvaned::HotPlug hotplug(io, {scratch.link("by-id-name", "/dev/" + tty), pty.path()},
                             {[&](std::size_t p) { gone.push_back(p); }, [&](std::size_t p) { back.push_back(p); }});
    if (const std::string why = hotplug.start(); !why.empty()) {
        GTEST_SKIP() << "no udev messages here: " << why;
    }
    if (hotplug.source() != "kernel") {
        GTEST_SKIP() << "udevd runs here: a removal announced for " << tty << " would be acted on";
    }
    // Runs the loop until `seen` holds something, for at most 10 s.
    auto run_until = [&io](const Ports& seen) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
            io.run_for(std::chrono::milliseconds(50));
            io.restart();
        }
    };
    auto announce = [&uevent](const char* action) { std::ofstream(uevent) << action << '\n'; };
    announce("remove");
    run_until(gone);
    EXPECT_EQ(gone, Ports{0});
    EXPECT_EQ(back, Ports{});
    announce("add");
    run_until(back);
    EXPECT_EQ(back, Ports{0});
    EXPECT_EQ(gone, Ports{0});
    hotplug.stop();
}

// What the port line's results say, collected from its thread.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<bool, std::error_code>> statuses;
    std::vector<orvaned::JobResult> results;

    template <typename Predicate>
    bool wait(Predicate ready) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return ready(*this); });
    }
};

orvaned::Job job(Seen& seen, std::chrono::milliseconds gap = {}) {
    return {orvaned::relay_request(1, orvaned::RelayAction::on, 1), gap, [&seen](const orvaned::JobResult& r) {
                std::lock_guard lock(seen.mutex);
                seen.results.push_back(r);
                seen.changed.notify_all();
            }};
}

// A line on `path` whose results and statuses go to `seen`, from its own
// thread.
std::unique_ptr<orvaned::PortLine> line_for(const std::string& path, Seen& seen,
                                            std::chrono::milliseconds reopen_every) {
    orvaned::PortLine::Options options;
    options.path = path;
    options.reopen_every = reopen_every;
    return std::make_unique<orvaned::PortLine>(
        options, [](const std::function<void()>& f) { f(); },
        [&seen](bool online, std::error_code error) {
            std::lock_guard lock(seen.mutex);
            seen.statuses.emplace_back(online, error);
            seen.changed.notify_all();
        });
}

// A retry an hour away: only the hot-plug calls can explain an open.
TEST(PortLineHotPlug, GoneClosesAtOnceAndBackOpensWithoutWaitingForTheRetry) {
    orvane::test::PtyPair pty;
    Seen seen;
    auto made = line_for(pty.path(), seen, std::chrono::hours(1));
    orvaned::PortLine& line = *made;
    ASSERT_TRUE(seen.wait([](const Seen& s) { return s.statuses.size() == 1; }));
    ASSERT_TRUE(seen.statuses[0].first);

    // A job held back by a long dead time after the one before it is still
    // queued when the device goes.
    ASSERT_EQ(line.submit({job(seen), job(seen, std::chrono::hours(1))}), orvaned::Admission::queued);
    ASSERT_TRUE(seen.wait([](const Seen& s) { return s.results.size() == 1; }));
    EXPECT_EQ(pty.read_exactly(30).size(), 30U);
    line.device_gone(std::make_error_code(std::errc::no_such_device));
    ASSERT_TRUE(seen.wait([](const Seen& s) { return s.statuses.size() == 2 && s.results.size() == 2; }));
    EXPECT_FALSE(seen.statuses[1].first);
    EXPECT_EQ(seen.statuses[1].second, std::errc::no_such_device);
    EXPECT_EQ(seen.results[0].outcome, orvaned::Outcome::sent);
    EXPECT_EQ(seen.results[1].outcome, orvaned::Outcome::offline);
    EXPECT_FALSE(line.online());
    EXPECT_EQ(line.submit({job(seen)}), orvaned::Admission::offline);

    // News of the device while the port is closed is old by the next open.
    line.device_gone(std::make_error_code(std::errc::no_such_device));
    line.reopen_now();
    ASSERT_TRUE(seen.wait([](const Seen& s) { return s.statuses.size() == 3; }));
    EXPECT_TRUE(seen.statuses[2].first);
    ASSERT_EQ(line.submit({job(seen)}), orvaned::Admission::queued);
    ASSERT_TRUE(seen.wait([](const Seen& s) { return s.results.size() == 3; }));
    EXPECT_EQ(seen.results[2].outcome, orvaned::Outcome::sent);
    EXPECT_EQ(pty.read_exactly(30).size(), 30U);
    line.stop();
}

// News of a device that comes while the port is open (another adapter, or
// the same one announced again) leaves the port open and sending.
TEST(PortLineHotPlug, BackWhileOpenChangesNothing) {
    orvane::test::PtyPair pty;
    Seen seen;
    auto made = line_for(pty.path(), seen, std::chrono::seconds(2));
    orvaned::PortLine& line = *made;
    ASSERT_TRUE(seen.wait([](const Seen& s) { return s.statuses.size() == 1; }));
    line.reopen_now();
    ASSERT_EQ(line.submit({job(seen)}), orvaned::Admission::queued);
    ASSERT_TRUE(seen.wait([](const Seen& s) { return s.results.size() == 1; }));
    EXPECT_EQ(seen.results[0].outcome, orvaned::Outcome::sent);
    EXPECT_EQ(seen.statuses.size(), 1U);
    EXPECT_TRUE(line.online());
    line.stop();
}

}  // namespace
