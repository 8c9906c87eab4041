// The monitor's lines: a decoded event as text or as one JSON object, and a
// card's relays.
#ifndef ORVANE_TOOLS_MONITOR_EVENT_FORMAT_HPP
#define ORVANE_TOOLS_MONITOR_EVENT_FORMAT_HPP

#include "card_model.hpp"
#include "decoder.hpp"
#include "read_times.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace orvane::cli {

// "01:53:22.322  address 1    S    set relay            relay 3          repeats 6"
std::string text_line(const DecodedEvent& event, std::string_view time);

// {"time":"2026-12-16T01:53:22.322+01:00","address":1,"command":"S",...}:
// `time` as iso_time gives it; `relays`, the addressed card's relays after
// a command, or none.
std::string json_line(const DecodedEvent& event, std::string_view time, const CardRelays* relays);

// {"time":...,"summary":[{"address":1,"relays":[false,false,true,...]},...]}:
// every card a command reached.
std::string summary_json(std::string_view time, const std::map<std::uint8_t, CardRelays>& cards);

// "              address 1    relays [ 1 . 3 ? ? ? ? . ]": the number of a
// relay that is on, '.' for off, '?' for unknown; the brackets line up for
// every address.
std::string relays_line(std::uint8_t address, const CardRelays& relays);

// The local time of day with milliseconds: "01:53:22.322".
std::string time_of_day(ReadTimes::Time at);

// The local date and time with milliseconds and the offset from UTC:
// "2026-12-16T01:53:22.322+01:00".
std::string iso_time(ReadTimes::Time at);

} // namespace orvane::cli

#endif
