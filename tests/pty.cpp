/*
 * Creates a pseudo-terminal and reads at its master what a program writes to the slave. The
 * constructor only records the slave's path; opening it is left to the code under test. Both
 * readers poll before each read, because the master is in blocking mode: drain stops at a silence,
 * read_exactly at a byte count.
 */
#include "pty.hpp"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <cstdlib>
#include <unistd.h>

namespace orvane::test {

PtyPair::PtyPair() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        throw std::runtime_error("cannot create a pseudo-terminal");
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        throw std::runtime_error("ptsname_r failed");
    }
    path_ = name;
}

PtyPair::~PtyPair() { close_master(); }

void PtyPair::close_master() {
    if (master_ >= 0) {
        ::close(master_);
        // The reset lets the destructor run after an explicit close without closing the descriptor
        // twice.
        master_ = -1;
    }
}

std::vector<std::uint8_t> PtyPair::drain(int quiet_ms) {
    std::vector<std::uint8_t> out;
    for (;;) {
        pollfd p{master_, POLLIN, 0};
        // The wait starts afresh after each read, so a steady stream keeps drain going.
        if (poll(&p, 1, quiet_ms) <= 0 || !(p.revents & POLLIN)) {
            return out;
        }
        std::uint8_t buf[512];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) {
            return out;
        }
        out.insert(out.end(), buf, buf + n);
    }
}

std::vector<std::uint8_t> PtyPair::read_exactly(std::size_t count, int timeout_ms) {
    std::vector<std::uint8_t> out;
    while (out.size() < count) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN)) {
            break;
        }
        std::uint8_t buf[4096];
        // The cap leaves surplus bytes in the terminal for a later drain to find.
        const ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
        if (n <= 0) {
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

int open_descriptor_count() {
    int count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        // The count includes "." and ".." and the directory's own descriptor, so compare two
        // counts rather than rely on one.
        while (readdir(d) != nullptr) {
            ++count;
        }
        closedir(d);
    }
    return count;
}

} // namespace orvane::test
