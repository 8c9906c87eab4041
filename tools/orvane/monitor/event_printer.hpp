// What the monitor shows for each decoded event: the event's line, and in
// the text the relays of each card the command reached, as the card model
// sees them.
#ifndef ORVANE_TOOLS_MONITOR_EVENT_PRINTER_HPP
#define ORVANE_TOOLS_MONITOR_EVENT_PRINTER_HPP

#include "card_model.hpp"
#include "decoder.hpp"
#include "output.hpp"
#include "read_times.hpp"

namespace orvane::cli {

class EventPrinter : public DecoderSink {
public:
    // Lines go to `out`: text, or one JSON object each. `times` says when
    // each byte of the stream was read.
    EventPrinter(Output& out, const ReadTimes& times, bool json) noexcept : out_(out), times_(times), json_(json) {}

    // Queues the event's line and, for a command, what it did to the cards.
    void on_event(const DecodedEvent& event) override;

    // The relays of every card a command reached, at the end: in the text
    // when there is any, in the JSON always (one line).
    void summary();

private:
    Output& out_;
    const ReadTimes& times_;
    bool json_;
    // The monitor plays a card that has just been powered up.
    CardModel cards_{RelayState::off};
};

} // namespace orvane::cli

#endif
