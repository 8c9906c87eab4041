#include "send.hpp"

namespace orvane::cli {

OpenedPort open_port(const std::string& name) {
    try {
        return {Port(name), {}};
    } catch (const std::system_error& e) {
        return {std::nullopt, e.code()};
    }
}

Sent send_all(Port& port, std::span<const Request> requests,
              const std::function<void(const Request&)>& sent) {
    Sent result;
    for (const Request& r : requests) {
        result.error = commands::send(port, r);
        if (result.error) {
            break;
        }
        ++result.done;
        if (sent) {
            sent(r);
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
