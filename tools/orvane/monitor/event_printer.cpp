#include "event_printer.hpp"

#include "event_format.hpp"

#include <chrono>
#include <set>

namespace orvane::cli {

void EventPrinter::on_event(const DecodedEvent& e) {
    // When the event's first byte arrived, not when its run ended.
    const ReadTimes::Time at = times_.of(e.offset);
    if (e.kind != DecodedEvent::Kind::command) {
        out_.append((json_ ? json_line(e, iso_time(at), nullptr) : text_line(e, time_of_day(at))) + "\n");
        return;
    }
    // A command that may have been another leaves unknown whatever either
    // reading could have switched.
    std::set<std::uint8_t> reached;
    bool every_card = false;
    const auto note = [&](const Reach& reach) {
        every_card = every_card || reach.every_card;
        reached.insert(reach.addresses.begin(), reach.addresses.begin() + static_cast<long>(reach.count));
    };
    if (e.ambiguous) {
        note(cards_.apply_uncertain(e.address, e.command, e.parameter));
        for (std::size_t i = 0; i < e.other_count; ++i) {
            note(cards_.apply_uncertain(e.others[i][1], e.others[i][2], e.others[i][3]));
        }
    } else {
        note(cards_.apply(e.address, e.command, e.parameter));
    }
    if (json_) {
        const CardRelays relays = cards_.relays(e.address);
        out_.append(json_line(e, iso_time(at), &relays) + "\n");
        return;
    }
    out_.append(text_line(e, time_of_day(at)) + "\n");
    for (const auto& [address, relays] : cards_.cards()) {
        if (every_card || reached.count(address) != 0) {
            out_.append(relays_line(address, relays) + "\n");
        }
    }
}

void EventPrinter::summary() {
    if (json_) {
        out_.append(summary_json(iso_time(std::chrono::system_clock::now()), cards_.cards()) + "\n");
        return;
    }
    if (cards_.cards().empty()) {
        return;
    }
    out_.append("relays at the end:\n");
    for (const auto& [address, relays] : cards_.cards()) {
        out_.append(relays_line(address, relays) + "\n");
    }
}

} // namespace orvane::cli
