// What the monitor shows for each decoded event: the event's line, and in
// the text the relays of each card the command reached, as the card model
// sees them.
#ifndef ORVANE_TOOLS_MONITOR_EVENT_PRINTER_HPP
#define ORVANE_TOOLS_MONITOR_EVENT_PRINTER_HPP

#include "card_model.hpp"
#include "decoder.hpp"
#include "output.hpp"

namespace orvane::cli {

class EventPrinter : public DecoderSink {
public:
    // Lines go to `out`: text, or one JSON object each.
    EventPrinter(Output& out, bool json) noexcept : out_(out), json_(json) {}

    // Queues the event's line and, for a command, what it did to the cards.
    void on_event(const DecodedEvent& event) override;

    // The text: the relays of every card a command reached, at the end.
    void summary();

private:
    Output& out_;
    bool json_;
    // The monitor plays a card that has just been powered up.
    CardModel cards_{RelayState::off};
};

} // namespace orvane::cli

#endif
