/*
 * Turns a port name into an open Port and pushes a list of requests through it, handing failures
 * back as error codes. open_port tries through open_once and goes on trying only while the failure
 * counts as busy. send_all stops at the first failure, and its count is also the index of the
 * first request that did not go out, where a caller can split the list for describe_list.
 */
#include "send.hpp"

#include <algorithm>
#include <thread>

namespace orvane::cli {

namespace {

OpenedPort open_once(const std::string& name) {
    try {
        return {Port(name), {}};
    } catch (const std::system_error& e) {
        return {std::nullopt, e.code()};
    }
}

} // namespace

OpenedPort open_port(const std::string& name, std::chrono::milliseconds patience,
                     const std::function<void()>& waiting) {
    constexpr std::chrono::milliseconds pause{100};
    const auto until = std::chrono::steady_clock::now() + patience;
    const std::string system_name = system_port_name(name);
    OpenedPort opened = open_once(system_name);
    if (opened.port || !is_busy(opened.error) || patience.count() <= 0) {
        return opened;
    }
    if (waiting) {
        waiting();
    }
    while (!opened.port && is_busy(opened.error) && std::chrono::steady_clock::now() < until) {
        // The last sleep is cut to the time left: with 250 ms of patience the pauses are about
        // 100, 100 and 50 ms, each followed by a try. If the deadline has just passed, the sleep
        // returns at once.
        std::this_thread::sleep_for(std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        until - std::chrono::steady_clock::now())));
        opened = open_once(system_name);
    }
    return opened;
}

Sent send_all(Port& port, std::span<const Request> requests,
              const std::function<void(const Request&)>& sent, WriteGuard* guard) {
    Sent result;
    for (const Request& r : requests) {
        // A refused begin() leaves nothing to close, so end() is skipped and this request stays
        // out of `done`.
        if (guard != nullptr && !guard->begin()) {
            result.error = std::make_error_code(std::errc::interrupted);
            break;
        }
        result.error = commands::send(port, r);
        if (!result.error) {
            ++result.done;
            if (sent) {
                sent(r);
            }
        }
        // After `sent`: a stop that ends the process here has said the
        // packet that went out.
        if (guard != nullptr) {
            guard->end();
        }
        if (result.error) {
            break;
        }
    }
    return result;
}

std::string describe_list(std::span<const Request> requests) {
    // Up to `whole` commands are listed in full; longer lists keep `ends` at
    // each end, so that a run of 100,000 relays stays one readable line.
    constexpr std::size_t whole = 8;
    constexpr std::size_t ends = 3;
    if (requests.empty()) {
        return "nothing";
    }
    std::string out;
    auto add = [&](const Request& r) {
        out += (out.empty() ? "" : ", ") + commands::describe(r);
    };
    if (requests.size() <= whole) {
        for (const Request& r : requests) {
            add(r);
        }
        return out;
    }
    // `whole` is more than twice `ends`, so head and tail cannot overlap: 10 requests show 3, then
    // "4 more", then 3.
    for (const Request& r : requests.first(ends)) {
        add(r);
    }
    out += ", ... " + std::to_string(requests.size() - 2 * ends) + " more ...";
    for (const Request& r : requests.last(ends)) {
        add(r);
    }
    return out;
}

} // namespace orvane::cli
