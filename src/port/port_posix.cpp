// Serial port on POSIX systems: termios, an advisory lock and TIOCEXCL.
#include "port/port.hpp"
#include "card_line.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace orvane::detail {
namespace {

// Descriptor 0 is a valid descriptor, so the handle carries fd + 1 and
// NULL stays free to mean "no port".
OrvaneHandle to_handle(int fd) noexcept {
    // The handle is a number, never dereferenced.
    return reinterpret_cast<OrvaneHandle>( // NOLINT(performance-no-int-to-ptr)
        static_cast<std::uintptr_t>(fd) + 1);
}

int to_fd(OrvaneHandle handle) noexcept {
    const auto raw = reinterpret_cast<std::uintptr_t>(handle);
    if (raw == 0 || raw - 1 > static_cast<std::uintptr_t>(INT_MAX)) {
        return -1;
    }
    return static_cast<int>(raw - 1);
}

// Closes fd on a failed open without disturbing the errno of the step that
// failed.
OrvaneHandle fail(int fd) noexcept {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return nullptr;
}

// Some drivers accept tcsetattr() but quietly keep part of the old mode.
bool line_settings_took(const termios& t) noexcept {
    const tcflag_t cmask = CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD;
    return cfgetospeed(&t) == B2400 && cfgetispeed(&t) == B2400 &&
           (t.c_cflag & cmask) == (CS8 | CLOCAL | CREAD) && (t.c_iflag & (IXON | IXOFF)) == 0 &&
           (t.c_oflag & OPOST) == 0;
}

// Gives up what this descriptor holds on the port. The exclusive mark
// belongs to the terminal, not to the descriptor: on a terminal that stays
// alive (a pseudo-terminal, a port someone else holds open) it would outlive
// the close and refuse every later open but root's. The lock goes with the
// last reference to the open file, and a passing reader of
// /proc/PID/fdinfo holds one for a moment: an open right after the close
// would find the port busy.
void release(int fd) noexcept {
    (void)ioctl(fd, TIOCNXCL);
    (void)flock(fd, LOCK_UN);
}

// The lock and the mark belong to the open file, which a forked child
// shares with its parent. The open file's owner (F_SETOWN, otherwise used
// only for signal-driven I/O, which the library never turns on) records the
// process that opened the port, so a child's close can leave them alone.
bool opened_by_this_process(int fd) noexcept {
    return fcntl(fd, F_GETOWN) == getpid();
}

// As fail(), once this descriptor holds the lock and the exclusive mark.
OrvaneHandle fail_held(int fd) noexcept {
    const int saved = errno;
    release(fd);
    errno = saved;
    return fail(fd);
}

} // namespace

OrvaneHandle open_port(const char* name) noexcept {
    if (name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Non-blocking so that a port waiting for carrier cannot hang the open.
    const int fd = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return fail(fd);
    }
    if (!S_ISCHR(st.st_mode) || !isatty(fd)) {
        errno = ENOTTY;
        return fail(fd);
    }
#ifdef TIOCGPTN
    // A pseudo-terminal master (/dev/ptmx makes a new one) answers isatty()
    // but has no line behind it: with no slave open its buffer fills and a
    // later write blocks for good. Only a master has a pty number.
    if (unsigned int pty_number = 0; ioctl(fd, TIOCGPTN, &pty_number) == 0) {
        errno = ENOTTY;
        return fail(fd);
    }
#endif
#ifdef TIOCGEXCL
    // Another program's exclusive mark keeps out everyone but root, and root
    // must not take the port either: its close would lift that program's
    // mark.
    if (int marked = 0; ioctl(fd, TIOCGEXCL, &marked) != 0 || marked != 0) {
        if (marked != 0) {
            errno = EBUSY;
        }
        return fail(fd);
    }
#endif
    // The lock keeps out every other opener, root included; TIOCEXCL makes
    // the kernel refuse further opens by programs that do not lock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return fail(fd);
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        return fail(fd);
    }
    if (fcntl(fd, F_SETOWN, getpid()) != 0) {
        return fail_held(fd);
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return fail_held(fd);
    }
    make_card_line(t);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        return fail_held(fd);
    }
    termios check{};
    if (tcgetattr(fd, &check) != 0) {
        return fail_held(fd);
    }
    if (!line_settings_took(check)) {
        errno = EINVAL;
        return fail_held(fd);
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail_held(fd);
    }
    return to_handle(fd);
}

std::int32_t close_port(OrvaneHandle handle) noexcept {
    const int fd = to_fd(handle);
    if (fd < 0) {
        errno = EBADF;
        return 0;
    }
    // A forked child closes only its own descriptor: the port stays the
    // parent's. A handle that is not open fails here, and close() says so.
    if (opened_by_this_process(fd)) {
        release(fd);
    }
    // On Linux a failed close() still releases the descriptor: never retry.
    return ::close(fd) == 0 ? 1 : 0;
}

std::int32_t write_all(OrvaneHandle handle, const std::uint8_t* data, std::size_t size) noexcept {
    const int fd = to_fd(handle);
    if (fd < 0) {
        errno = EBADF;
        return 0;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0) {
                errno = EIO;
            }
            return 0;
        }
    }
    // Return only once the bytes are on the line, like a synchronous write
    // on Windows; an emergency stop then never queues behind earlier ones.
    while (tcdrain(fd) != 0) {
        if (errno != EINTR) {
            return 0;
        }
    }
    return 1;
}

} // namespace orvane::detail
