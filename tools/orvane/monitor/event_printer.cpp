/*
 * Queues a line for each decoded event and keeps the card model in step with the commands seen. In
 * the text, the relays of the cards a command reached follow its line, and summary() lists the
 * model's cards once the events are over.
 */
#include "event_printer.hpp"

#include "event_format.hpp"

#include <set>

namespace orvane::cli {

void EventPrinter::on_event(const DecodedEvent& e) {
    out_.append((json_ ? json_line(e) : text_line(e, time_of_day())) + "\n");
    // Damaged or stray input gets its line but must not change the model.
    if (e.kind != DecodedEvent::Kind::command) {
        return;
    }
    // A command that may have been another leaves unknown whatever either
    // reading could have switched.
    std::set<std::uint8_t> reached;
    bool every_card = false;
    // Gathers the reach of all readings, so a card that two readings share is printed once.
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
    // The model has been updated by now; JSON only goes without the relay lines.
    if (json_) {
        return;
    }
    for (const auto& [address, relays] : cards_.cards()) {
        if (every_card || reached.count(address) != 0) {
            out_.append(relays_line(address, relays) + "\n");
        }
    }
}

void EventPrinter::summary() {
    if (json_ || cards_.cards().empty()) {
        return;
    }
    out_.append("relays at the end:\n");
    for (const auto& [address, relays] : cards_.cards()) {
        out_.append(relays_line(address, relays) + "\n");
    }
}

} // namespace orvane::cli
