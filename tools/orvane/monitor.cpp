#include "monitor.hpp"

#include "card_line.hpp"
#include "send.hpp"

#include "decoder.hpp"

#include <bitset>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace orvane::cli {
namespace {

// A gap this long ends whatever the decoder holds: twelve byte times at
// 2400 baud, far more than the pause between two packets of one host.
constexpr int idle_ms = 50;

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void on_stop(int signal) { stop_signal = signal; }

void report(const std::string& what, int error) {
    std::fprintf(stderr, "orvane: %s: %s\n", what.c_str(), std::strerror(error));
    const std::string hint = hint_for(error);
    if (!hint.empty()) {
        std::fprintf(stderr, "orvane: hint: %s\n", hint.c_str());
    }
}

// The card's line: 2400 baud, 8N1, raw, so that 0x0D and 0x0A arrive as sent.
bool set_card_line(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return false;
    }
    orvane::detail::make_card_line(t);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

std::string hex_bytes(const std::uint8_t* bytes, std::size_t size) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(buf, sizeof buf, "%s%02X", i ? " " : "", bytes[i]);
        out += buf;
    }
    return out;
}

bool printable(std::uint8_t c) { return c > 0x20 && c < 0x7F; }

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string now_text() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    std::snprintf(buf + n, sizeof buf - n, ".%03ld", ts.tv_nsec / 1000000);
    return buf;
}

class Printer {
public:
    explicit Printer(bool json) : json_(json) {}

    void operator()(const DecodedEvent& e) {
        if (json_) {
            print_json(e);
        } else {
            print_text(e);
        }
    }

    // The relays of every address that was switched, at the end.
    void summary() const {
        if (json_ || relays_.empty()) {
            return;
        }
        std::printf("relays at the end:\n");
        for (const auto& [address, on] : relays_) {
            std::printf("%s\n", view(address, on).c_str());
        }
    }

private:
    static std::string view(std::uint8_t address, std::bitset<8> on) {
        std::string out = "              address " + std::to_string(address) + "  relays [";
        for (int r = 1; r <= 8; ++r) {
            out += ' ';
            out += on[static_cast<std::size_t>(r - 1)] ? static_cast<char>('0' + r) : '.';
        }
        return out + " ]";
    }

    void print_text(const DecodedEvent& e) {
        using Kind = DecodedEvent::Kind;
        const std::string time = now_text();
        const std::string raw = hex_bytes(e.bytes.data(), e.size);
        switch (e.kind) {
        case Kind::stray_bytes:
            std::printf("%s  stray bytes: %s\n", time.c_str(), raw.c_str());
            return;
        case Kind::partial_frame:
            std::printf("%s  partial frame: %s\n", time.c_str(), raw.c_str());
            return;
        case Kind::bad_checksum:
            std::printf("%s  bad checksum: %s (expected %02X)\n", time.c_str(), raw.c_str(),
                        orvane::checksum(e.address, e.command, e.parameter));
            return;
        case Kind::command: break;
        }
        char letter[8];
        if (printable(e.command)) {
            std::snprintf(letter, sizeof letter, "%c", e.command);
        } else {
            std::snprintf(letter, sizeof letter, "0x%02X", e.command);
        }
        const char* name = command_name(e.command);
        const int relay = relay_of(e.command, e.parameter);
        char parameter[32];
        if (relay != 0) {
            std::snprintf(parameter, sizeof parameter, "relay %d", relay);
        } else {
            std::snprintf(parameter, sizeof parameter, "parameter 0x%02X", e.parameter);
        }
        std::printf("%s  address %-3u  %-4s %-19s  %-15s  repeats %u\n", time.c_str(), e.address,
                    letter, name ? name : "unknown", parameter, e.repeats);
        if (relay != 0) {
            std::bitset<8>& on = relays_[e.address];
            const auto bit = static_cast<std::size_t>(relay - 1);
            if (e.command == cmd::set_relay) {
                on.set(bit);
            } else if (e.command == cmd::clear_relay) {
                on.reset(bit);
            } else {
                on.flip(bit);
            }
            std::printf("%s\n", view(e.address, on).c_str());
        }
    }

    void print_json(const DecodedEvent& e) {
        using Kind = DecodedEvent::Kind;
        const std::string raw = hex_bytes(e.bytes.data(), e.size);
        if (e.kind == Kind::stray_bytes || e.kind == Kind::partial_frame) {
            const std::string what = e.kind == Kind::stray_bytes ? "stray bytes: " : "partial frame: ";
            std::printf("{\"error\":%s}\n", json_string(what + raw).c_str());
            return;
        }
        std::string line = "{\"address\":" + std::to_string(e.address) + ",\"command\":";
        line += (e.command >= 0x20 && e.command < 0x7F) ? json_string(std::string(1, static_cast<char>(e.command)))
                                                         : std::string("null");
        line += ",\"code\":" + std::to_string(e.command);
        line += ",\"parameter\":" + std::to_string(e.parameter);
        const char* name = command_name(e.command);
        line += ",\"name\":" + (name ? json_string(name) : std::string("null"));
        if (e.command == cmd::set_relay || e.command == cmd::clear_relay || e.command == cmd::toggle_relay) {
            const int relay = relay_of(e.command, e.parameter);
            line += ",\"relay\":" + (relay ? std::to_string(relay) : std::string("null"));
        }
        line += ",\"repeats\":" + std::to_string(e.repeats);
        if (e.kind == Kind::bad_checksum) {
            line += ",\"checksum_ok\":false,\"error\":" + json_string("bad checksum: " + raw);
        } else {
            line += ",\"checksum_ok\":true";
        }
        std::printf("%s}\n", line.c_str());
    }

    bool json_;
    std::map<std::uint8_t, std::bitset<8>> relays_;
};

// Everything the monitor opens, released in one place whatever happens.
struct Line {
    int fd = -1;       // where the host's bytes arrive
    int slave = -1;    // virtual card: the host's end, held open
    int watch = -1;    // virtual card: inotify on the host's end
    std::string path;  // virtual card: the path a host opens
    std::string link;  // the symlink we made, if any

    ~Line() {
        if (!link.empty()) {
            // Only our own link: someone may have replaced it meanwhile.
            char target[256];
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) {
                ::unlink(link.c_str());
            }
        }
        for (const int d : {watch, slave, fd}) {
            if (d >= 0) {
                ::close(d);
            }
        }
    }
};

bool open_virtual(Line& line) {
    line.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (line.fd < 0 || grantpt(line.fd) != 0 || unlockpt(line.fd) != 0 ||
        ptsname_r(line.fd, name, sizeof name) != 0) {
        report("cannot create a pseudo-terminal", errno);
        return false;
    }
    line.path = name;
    // Holding the host's end keeps the terminal alive between hosts: once
    // the last opener closes it, reads here would fail with EIO.
    line.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line.slave < 0 || !set_card_line(line.slave)) {
        report("cannot set up " + line.path, errno);
        return false;
    }
    // A host marks the port exclusive while it has it open. The library
    // lifts the mark when it closes, but a host that dies without closing
    // leaves it behind on a terminal that this end keeps alive, refusing
    // every later open but root's; so the mark is lifted whenever a host's
    // end is released.
    line.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (line.watch < 0 || inotify_add_watch(line.watch, name, IN_CLOSE_WRITE) < 0) {
        report("cannot watch " + line.path, errno);
        return false;
    }
    return true;
}

bool open_real(Line& line, const std::string& port) {
    line.fd = ::open(port.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (line.fd < 0) {
        report("cannot open " + port, errno);
        return false;
    }
    if (!isatty(line.fd)) {
        report("cannot use " + port, ENOTTY);
        return false;
    }
    if (!set_card_line(line.fd)) {
        report("cannot set up " + port, errno);
        return false;
    }
    line.path = port;
    return true;
}

bool make_link(Line& line, const std::string& link) {
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "orvane: --link %s: exists and is not a symlink; not replacing it\n",
                         link.c_str());
            return false;
        }
        // A link left behind by a monitor that was killed.
        ::unlink(link.c_str());
    }
    if (symlink(line.path.c_str(), link.c_str()) != 0) {
        report("cannot make the link " + link, errno);
        return false;
    }
    line.link = link;
    return true;
}

} // namespace

int run_monitor(const MonitorOptions& options) {
    // The stop signals stay blocked except inside ppoll, so one that comes
    // between two waits is not missed.
    sigset_t stops;
    sigemptyset(&stops);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stops, s);
    }
    sigset_t waiting;
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigdelset(&waiting, s);
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(s, &sa, nullptr);
    }

    // A reader that goes away (`orvane monitor | head`) ends the monitor
    // through the failed write below, with the link removed, not by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    Line line;
    if (options.virtual_card ? !open_virtual(line) : !open_real(line, options.port)) {
        return 1;
    }
    if (!options.link.empty() && !make_link(line, options.link)) {
        return 1;
    }
    std::string where = line.path;
    if (!line.link.empty()) {
        where += " (link " + line.link + ")";
    }
    // A script waits for this line to learn where to send: out at once.
    std::FILE* announce = options.json ? stderr : stdout;
    std::fprintf(announce, "%s %s\n", options.virtual_card ? "virtual card:" : "listening on", where.c_str());
    std::fflush(announce);

    Printer printer(options.json);
    Decoder decoder;
    bool holding = false;
    int status = 0;
    while (stop_signal == 0 && !std::ferror(stdout)) {
        pollfd fds[2] = {{line.fd, POLLIN, 0}, {line.watch, POLLIN, 0}};
        timespec idle{0, idle_ms * 1000000L};
        const int n = ppoll(fds, line.watch >= 0 ? 2 : 1, holding ? &idle : nullptr, &waiting);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            report("cannot wait for " + line.path, errno);
            status = 1;
            break;
        }
        if (n == 0) {
            decoder.flush(printer);
            holding = false;
            std::fflush(stdout);
            continue;
        }
        if (fds[1].revents & POLLIN) {
            alignas(inotify_event) char events[4096];
            while (::read(line.watch, events, sizeof events) > 0) {
            }
            (void)ioctl(line.slave, TIOCNXCL);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            std::uint8_t buf[512];
            const ssize_t got = ::read(line.fd, buf, sizeof buf);
            if (got > 0) {
                decoder.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(got)), printer);
                holding = true;
                std::fflush(stdout);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                report("cannot read " + line.path, got == 0 ? EIO : errno);
                status = 1;
                break;
            }
        }
    }
    decoder.flush(printer);
    printer.summary();
    std::fflush(stdout);
    return status;
}

} // namespace orvane::cli
