// The monitor's lines: a decoded event as text or as one JSON object, and a
// card's relays.
#ifndef ORVANE_TOOLS_MONITOR_EVENT_FORMAT_HPP
#define ORVANE_TOOLS_MONITOR_EVENT_FORMAT_HPP

#include "card_model.hpp"
#include "decoder.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::cli {

// "01:53:22.322  address 1    S    set relay            relay 3          repeats 6"
std::string text_line(const DecodedEvent& event, std::string_view time);

// {"address":1,"command":"S","code":83,...}
std::string json_line(const DecodedEvent& event);

// "              address 1  relays [ 1 . 3 ? ? ? ? . ]": the number of a
// relay that is on, '.' for off, '?' for unknown.
std::string relays_line(std::uint8_t address, const CardRelays& relays);

// The local time of day with milliseconds: "01:53:22.322".
std::string time_of_day();

} // namespace orvane::cli

#endif
