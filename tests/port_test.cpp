// Opening and closing a port: line settings, exclusivity, bad names, and a
// far end that goes away.
#include "orvane.h"
#include "orvane.hpp"
#include "pty.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using orvane::test::open_descriptor_count;
using orvane::test::PtyPair;

const std::vector<std::uint8_t> stop_packet = [] {
    const orvane::Packet p = orvane::packet(0, 0x45, 0);
    return std::vector<std::uint8_t>(p.begin(), p.end());
}();

// A scratch folder that goes away with the test.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/orvane-test-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

TEST(OpenDevice, SetsTheCardLineWhateverTheTerminalWasLeftAt) {
    PtyPair pty;
    // Leave the terminal the way another program might: 9600 baud, 7E2,
    // hardware and software flow control, output processing, modem lines honoured.
    termios messy{};
    ASSERT_EQ(tcgetattr(pty.master(), &messy), 0);
    messy.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CLOCAL);
    messy.c_cflag |= CS7 | PARENB | CSTOPB | CRTSCTS;
    messy.c_iflag |= IXON | IXOFF | ICRNL;
    messy.c_oflag |= OPOST | ONLCR | OCRNL;
    cfsetispeed(&messy, B9600);
    cfsetospeed(&messy, B9600);
    ASSERT_EQ(tcsetattr(pty.master(), TCSANOW, &messy), 0);

    OrvaneHandle h = OpenDevice(pty.path().c_str());
    ASSERT_NE(h, nullptr);

    // On a pty the master reads and writes the slave's settings.
    termios t{};
    ASSERT_EQ(tcgetattr(pty.master(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B2400));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);

    // Carriage return and line feed reach the far end untouched.
    ASSERT_NE(SendCommand(h, 0x0A, 0x0D, 0x0A), 0);
    const orvane::Packet p = orvane::packet(0x0A, 0x0D, 0x0A);
    EXPECT_EQ(pty.drain(), std::vector<std::uint8_t>(p.begin(), p.end()));
    EXPECT_NE(CloseDevice(h), 0);
}

TEST(OpenDevice, IsBlockingWriteOnlyAndCloseOnExec) {
    PtyPair pty;
    OrvaneHandle h = OpenDevice(pty.path().c_str());
    ASSERT_NE(h, nullptr);
    const int fd = static_cast<int>(reinterpret_cast<std::uintptr_t>(h) - 1);
    const int fl = fcntl(fd, F_GETFL);
    EXPECT_EQ(fl & O_ACCMODE, O_WRONLY);
    EXPECT_EQ(fl & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(CloseDevice(h), 0);
}

TEST(OpenDevice, SecondOpenIsRefusedAndTheFirstKeepsWorking) {
    PtyPair pty;
    OrvaneHandle first = OpenDevice(pty.path().c_str());
    ASSERT_NE(first, nullptr);

    const int before = open_descriptor_count();
    errno = 0;
    EXPECT_EQ(OpenDevice(pty.path().c_str()), nullptr);
    EXPECT_EQ(errno, EBUSY) << std::strerror(errno);
    EXPECT_EQ(open_descriptor_count(), before);

    EXPECT_NE(EmergencyStop(first), 0);
    EXPECT_EQ(pty.drain(), stop_packet);
    EXPECT_NE(CloseDevice(first), 0);

    // Once closed, the port can be opened again.
    OrvaneHandle again = OpenDevice(pty.path().c_str());
    EXPECT_NE(again, nullptr);
    EXPECT_NE(CloseDevice(again), 0);
}

// The errno of a plain open() by an ordinary user, a program that never
// takes the lock; 0 when it opened.
int open_errno_as_nobody(const std::string& path) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(255);
        const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY);
        _exit(fd < 0 ? errno : 0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// What holds a port, seen from outside the library: the terminal's
// exclusive mark and the lock. Root alone can open a marked port to look.
struct Hold {
    bool marked;
    bool locked;
};

Hold hold_on(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::system_category(), "cannot look at " + path);
    }
    int marked = 0;
    const bool asked = ioctl(fd, TIOCGEXCL, &marked) == 0;
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd); // also drops a lock taken just now
    if (!asked) {
        throw std::runtime_error("TIOCGEXCL failed on " + path);
    }
    return {marked != 0, locked};
}

// Another program holding the port its own way: opened without the library
// and marked exclusive, no lock. It holds it until destroyed.
class OtherProgram {
public:
    explicit OtherProgram(const std::string& path) {
        int ready[2];
        if (pipe(ready) != 0) throw std::runtime_error("pipe");
        child_ = fork();
        if (child_ == 0) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY);
            const char ok = fd >= 0 && ioctl(fd, TIOCEXCL) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            for (;;) pause();
        }
        ::close(ready[1]);
        char ok = 'n';
        (void)!::read(ready[0], &ok, 1);
        ::close(ready[0]);
        holds_ = child_ > 0 && ok == 'y';
    }
    ~OtherProgram() {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
    }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;
    bool holds() const { return holds_; }

private:
    pid_t child_ = -1;
    bool holds_ = false;
};

// Exclusive means exclusive for root too, and a refused open must not lift
// the mark of the program that holds the port.
TEST(OpenDevice, APortAnotherProgramMarkedExclusiveIsBusyForRootToo) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: for anyone else the kernel refuses the open already";
    }
    PtyPair pty;
    OtherProgram other(pty.path());
    ASSERT_TRUE(other.holds());
    errno = 0;
    OrvaneHandle h = OpenDevice(pty.path().c_str());
    const int error = errno;
    if (h != nullptr) {
        CloseDevice(h);
    }
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(error, EBUSY) << std::strerror(error);
    EXPECT_TRUE(hold_on(pty.path()).marked);
}

// A forked child shares the open port with its parent. Its close must give
// up its own copy and nothing else: the parent's port stays held.
TEST(CloseDevice, InAForkedChildLeavesTheParentsPortHeld) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to look past the exclusive mark";
    }
    PtyPair pty;
    OrvaneHandle h = OpenDevice(pty.path().c_str());
    ASSERT_NE(h, nullptr);
    const pid_t child = fork();
    if (child == 0) {
        _exit(CloseDevice(h) == 1 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's close failed";

    const Hold held = hold_on(pty.path());
    EXPECT_TRUE(held.marked);
    EXPECT_TRUE(held.locked);
    errno = 0;
    EXPECT_EQ(OpenDevice(pty.path().c_str()), nullptr);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_NE(EmergencyStop(h), 0);
    EXPECT_EQ(pty.drain(), stop_packet);

    // The parent's close releases both.
    EXPECT_NE(CloseDevice(h), 0);
    const Hold released = hold_on(pty.path());
    EXPECT_FALSE(released.marked);
    EXPECT_FALSE(released.locked);
}

// Everyone but root is stopped by the kernel. The mark goes with the
// handle: the terminal stays alive after a close (here the pty master keeps
// it), and a mark left behind would refuse every later open but root's.
TEST(OpenDevice, TheKernelRefusesOtherUsersWhileOpenAndOnlyThen) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch to another user";
    }
    PtyPair pty;
    ASSERT_EQ(chmod(pty.path().c_str(), 0666), 0);
    OrvaneHandle h = OpenDevice(pty.path().c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(open_errno_as_nobody(pty.path()), EBUSY);
    EXPECT_NE(CloseDevice(h), 0);
    EXPECT_EQ(open_errno_as_nobody(pty.path()), 0);

    // A second open, refused, must not lift the first one's mark.
    OrvaneHandle first = OpenDevice(pty.path().c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(OpenDevice(pty.path().c_str()), nullptr);
    EXPECT_EQ(open_errno_as_nobody(pty.path()), EBUSY);
    EXPECT_NE(CloseDevice(first), 0);
    EXPECT_EQ(open_errno_as_nobody(pty.path()), 0);
}

TEST(OpenDevice, ASymlinkToThePortOpens) {
    PtyPair pty;
    TempDir dir;
    const std::string link = dir.path + "/by-id-link";
    ASSERT_EQ(symlink(pty.path().c_str(), link.c_str()), 0);
    OrvaneHandle h = OpenDevice(link.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_NE(EmergencyStop(h), 0);
    EXPECT_EQ(pty.drain(), stop_packet);
    // The lock is on the device, not on the name.
    EXPECT_EQ(OpenDevice(pty.path().c_str()), nullptr);
    EXPECT_NE(CloseDevice(h), 0);
}

TEST(OpenDevice, NamesThatAreNotSerialPortsGiveNullAndLeakNothing) {
    TempDir dir;
    const std::string file = dir.path + "/plain.txt";
    { std::ofstream(file) << "keep me"; }
    const std::string missing = dir.path + "/ttyUSB99";

    struct Case {
        const char* what;
        const char* name;
        int error;
    };
    const Case cases[] = {
        {"missing path", missing.c_str(), ENOENT},
        {"regular file", file.c_str(), ENOTTY},
        {"directory", dir.path.c_str(), EISDIR},
        {"/dev/null", "/dev/null", ENOTTY},
        // A terminal, but the master of a new pseudo-terminal with no line
        // behind it: writes would block once its buffer is full.
        {"pseudo-terminal master", "/dev/ptmx", ENOTTY},
        {"empty name", "", ENOENT},
        {"null name", nullptr, EINVAL},
    };
    const int before = open_descriptor_count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(OpenDevice(c.name), nullptr);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
    EXPECT_EQ(open_descriptor_count(), before);

    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "keep me");
    // Opening a missing name creates nothing.
    struct stat st {};
    EXPECT_NE(stat(missing.c_str(), &st), 0);
}

TEST(SendCommand, FailsOnceTheFarEndHasGone) {
    auto pty = std::make_unique<PtyPair>();
    OrvaneHandle h = OpenDevice(pty->path().c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_NE(SetRelay(h, 1, 1), 0);
    pty->close_master();
    EXPECT_EQ(SetRelay(h, 1, 2), 0);
    EXPECT_EQ(EmergencyStop(h), 0);
    EXPECT_EQ(SendCommand(h, 1, 2, 3), 0);
    EXPECT_NE(CloseDevice(h), 0);
}

TEST(OpenDevice, APortOnDescriptorZeroStillGetsANonNullHandle) {
    PtyPair pty;
    const int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    ::close(0);
    OrvaneHandle h = OpenDevice(pty.path().c_str());
    const bool sent = h != nullptr && EmergencyStop(h) != 0;
    const int closed = h != nullptr ? CloseDevice(h) : 0;
    ASSERT_EQ(dup2(saved_stdin, 0), 0);
    ::close(saved_stdin);

    EXPECT_NE(h, nullptr);
    EXPECT_TRUE(sent);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(pty.drain(), stop_packet);
}

TEST(CloseDevice, ReportsAHandleThatIsNoLongerOpen) {
    PtyPair pty;
    OrvaneHandle h = OpenDevice(pty.path().c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(CloseDevice(h), 1);
    errno = 0;
    EXPECT_EQ(CloseDevice(h), 0);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(SendCommand(h, 1, 2, 3), 0);
}

TEST(CppPort, OpeningFailsWithThePlatformReason) {
    TempDir dir;
    try {
        orvane::Port port(dir.path + "/missing");
        FAIL() << "opened a missing port";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find(dir.path + "/missing"), std::string::npos);
    }

    PtyPair pty;
    orvane::Port first(pty.path());
    try {
        orvane::Port second(pty.path());
        FAIL() << "opened a busy port";
    } catch (const std::system_error& e) {
        EXPECT_TRUE(e.code() == std::errc::device_or_resource_busy ||
                    e.code() == std::errc::operation_would_block)
            << e.code().message();
    }
}

TEST(CppPort, MovesOwnershipAndClosesOnce) {
    PtyPair pty;
    const int before = open_descriptor_count();
    {
        orvane::Port a(pty.path());
        orvane::Port b(std::move(a));
        // The moved-from port is what is under test here.
        EXPECT_FALSE(a.is_open()); // NOLINT(bugprone-use-after-move)
        EXPECT_FALSE(a.emergency_stop());
        EXPECT_TRUE(b.emergency_stop());
        EXPECT_EQ(pty.drain(), stop_packet);

        PtyPair other;
        orvane::Port c(other.path());
        c = std::move(b); // closes other's port, takes over pty's
        EXPECT_TRUE(c.emergency_stop());
        EXPECT_EQ(pty.drain(), stop_packet);
        EXPECT_NO_THROW(orvane::Port reopened(other.path()));
    }
    // The destructor closed it: it opens again and nothing leaked.
    EXPECT_EQ(open_descriptor_count(), before);
    orvane::Port again(pty.path());
    EXPECT_TRUE(again.close());
    EXPECT_FALSE(again.close());
}

} // namespace
