/*
 * Waits in one poll() for the stop signal, the line, hosts closing a virtual card and room in the
 * outputs, so no one of them can hold up the others. Bytes read go to the decoder, whose sink may
 * queue text, which is written as the outputs take it. When too much text waits, reading pauses
 * until the backlog shrinks. drain() is for afterwards, to write what is still queued.
 */
#include "line_loop.hpp"

#include "port_hint.hpp"

#include <array>
#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <unistd.h>

namespace orvane::cli {
namespace {

using Clock = Decoder::Clock;

// Text waiting for a slow reader, beyond which the line waits too (the
// host's writes then wait, as they would for a card that is slow).
constexpr std::size_t most_waiting = std::size_t{64} * 1024;

// What the stop descriptor says; its content does not matter.
void take_stop(int stop) {
    std::array<char, 256> buf{};
    (void)::read(stop, buf.data(), buf.size());
}

// The timeout for poll(): -1 waits without end, 0 returns at once. Rounding up matters, as 0.4 ms
// cut to 0 would make the loop spin until the deadline.
int until(std::optional<Clock::time_point> due, Clock::time_point now) {
    if (!due) {
        return -1;
    }
    if (*due <= now) {
        return 0;
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*due - now).count());
}

MaybeFailure write_failure(const Output& o, std::error_code error) {
    return Failure{o.fd() == STDOUT_FILENO ? "cannot write to standard output" : "cannot write to standard error",
                   error};
}

} // namespace

MaybeFailure run_line_loop(const LoopInput& in, Decoder& decoder, Output& out, Output& err) {
    for (;;) {
        const bool reading = out.backlog() + err.backlog() < most_waiting;
        // poll() passes over negative descriptors.
        std::array<pollfd, 5> fds{{
            {in.stop, POLLIN, 0},
            {reading ? in.line : -1, POLLIN, 0},
            {in.card != nullptr ? in.card->closes_fd() : -1, POLLIN, 0},
            {out.backlog() > 0 ? out.fd() : -1, POLLOUT, 0},
            {err.backlog() > 0 ? err.fd() : -1, POLLOUT, 0},
        }};
        // While reading is paused the decoder's deadline is left alone: bytes may be waiting
        // unread, so the line cannot be called quiet.
        const int timeout = reading ? until(decoder.deadline(), Clock::now()) : -1;
        if (poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failed("cannot wait for " + in.path);
        }
        const Clock::time_point now = Clock::now();
        if (fds[0].revents != 0) {
            // Left unread, the descriptor would stay readable and make a later drain() give up
            // before writing anything.
            take_stop(in.stop);
            return std::nullopt;
        }
        if ((fds[2].revents & POLLIN) != 0) {
            in.card->host_closed();
        }
        // A hang-up or error also leads to read(), which then tells what happened.
        if (reading && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            std::array<std::uint8_t, 512> buf{};
            const ssize_t got = ::read(in.line, buf.data(), buf.size());
            if (got > 0) {
                decoder.feed(std::span(buf.data(), static_cast<std::size_t>(got)), now);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                // End of input sets no errno, so EIO stands in as the reason.
                Failure f = got == 0 ? Failure{"cannot read " + in.path, {EIO, std::generic_category()}}
                                     : failed("cannot read " + in.path);
                if (in.card == nullptr) {
                    f.hint = port_hint(in.path, f.error.value());
                }
                return f;
            }
        } else if (reading) {
            // Nothing waited on the line: a quiet line, as far as it went.
            decoder.idle(now);
        }
        for (const std::size_t i : {3U, 4U}) {
            if (fds[i].revents != 0) {
                Output& o = i == 3 ? out : err;
                if (const std::error_code e = o.write_some()) {
                    return write_failure(o, e);
                }
            }
        }
    }
}

void drain(Output& out, Output& err, int stop, std::chrono::milliseconds patience) {
    const Clock::time_point give_up = Clock::now() + patience;
    bool out_ok = true;
    bool err_ok = true;
    while ((out_ok && out.backlog() > 0) || (err_ok && err.backlog() > 0)) {
        std::array<pollfd, 3> fds{{
            {stop, POLLIN, 0},
            {out_ok && out.backlog() > 0 ? out.fd() : -1, POLLOUT, 0},
            {err_ok && err.backlog() > 0 ? err.fd() : -1, POLLOUT, 0},
        }};
        // Counted from the fixed end time, so wake-ups do not extend the wait. Once it has passed,
        // the timeout is 0 and the first poll that finds nothing ready ends the loop.
        const int timeout = until(give_up, Clock::now());
        const int n = poll(fds.data(), fds.size(), timeout);
        if (n == 0 || (n < 0 && errno != EINTR) || fds[0].revents != 0) {
            return;
        }
        if (fds[1].revents != 0) {
            // A failed output is left out from here on, while the other may still finish.
            out_ok = !out.write_some();
        }
        if (fds[2].revents != 0) {
            err_ok = !err.write_some();
        }
    }
}

} // namespace orvane::cli
