/*
 * Turns decoded events and card relay states into the monitor's text and JSON lines, and time
 * points into clock strings. text_line and json_line take the time as a finished string, of the
 * kind time_of_day and iso_time build. Both show raw bytes for input that never made a whole
 * frame, and the fields of a frame otherwise. Nothing here keeps state between calls, and the
 * lines come back without a newline, so the caller adds it.
 */
#include "event_format.hpp"

#include "command_names.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <chrono>
#include <ctime>

namespace orvane::cli {
namespace {

using Json = nlohmann::ordered_json;

std::string hex_bytes(const DecodedEvent& e) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < e.size; ++i) {
        // A piece is at most a space, two digits and the ending null, which just fills the 4 bytes
        // of buf. The bytes 0x01 and 0x53 give "01 53".
        std::snprintf(buf, sizeof buf, "%s%02X", i ? " " : "", e.bytes[i]);
        out += buf;
    }
    return out;
}

// Decides whether frame_fields writes a "relay" key at all: a missing key means another kind of
// command, a null one means a parameter that names no relay.
bool switches_relays(std::uint8_t command) {
    return command == cmd::set_relay || command == cmd::clear_relay || command == cmd::toggle_relay;
}

// "relay 3", or "parameter 0x39" when the parameter names no relay.
std::string parameter_text(std::uint8_t command, std::uint8_t parameter) {
    char buf[32];
    if (const int relay = relay_of(command, parameter)) {
        std::snprintf(buf, sizeof buf, "relay %d", relay);
    } else {
        std::snprintf(buf, sizeof buf, "parameter 0x%02X", parameter);
    }
    return buf;
}

// The fields of a frame, as the JSON shows them.
void frame_fields(Json& j, std::uint8_t address, std::uint8_t command, std::uint8_t parameter) {
    j["address"] = address;
    const auto letter = command_letter(command);
    // Built from a string because the library stores a bare char as a number: 'S' would come out
    // as 83.
    j["command"] = letter ? Json(std::string(1, *letter)) : Json(nullptr);
    j["code"] = command;
    j["parameter"] = parameter;
    const std::string_view name = command_name(command);
    j["name"] = name.empty() ? Json(nullptr) : Json(name);
    if (switches_relays(command)) {
        const int relay = relay_of(command, parameter);
        j["relay"] = relay ? Json(relay) : Json(nullptr);
    }
}

// true for on, false for off, null for unknown; relay 1 first.
Json relays_json(const CardRelays& relays) {
    Json list = Json::array();
    std::transform(relays.begin(), relays.end(), std::back_inserter(list), [](RelayState r) {
        return r == RelayState::unknown ? Json(nullptr) : Json(r == RelayState::on);
    });
    return list;
}

tm local_time(ReadTimes::Time at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    tm local{};
    localtime_r(&seconds, &local);
    return local;
}

// The milliseconds within the second; a time before 1970 counts down.
int milliseconds_of(ReadTimes::Time at) {
    const auto since = std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch());
    // Both steps round down, so the result stays within 0 to 999. A time 250 ms before 1970 floors
    // to -1 s, and -250 - (-1000) gives 750, where a plain remainder would give -250.
    const auto ms = since - std::chrono::floor<std::chrono::seconds>(since);
    return static_cast<int>(ms.count());
}

} // namespace

std::string text_line(const DecodedEvent& e, std::string_view time) {
    using Kind = DecodedEvent::Kind;
    const std::string at(time);
    switch (e.kind) {
    case Kind::stray_bytes: return at + "  stray bytes: " + hex_bytes(e);
    case Kind::partial_frame: return at + "  partial frame: " + hex_bytes(e);
    case Kind::bad_checksum: {
        char expected[16];
        // Worked out from the three fields as they were received, to be set beside the bytes that
        // came.
        std::snprintf(expected, sizeof expected, " (expected %02X)", checksum(e.address, e.command, e.parameter));
        return at + "  bad checksum: " + hex_bytes(e) + expected;
    }
    case Kind::command: break;
    }
    const std::string name(command_name(e.command));
    char line[160];
    // The fixed widths keep the columns in line from event to event, and relays_line relies on
    // where the address column falls. The other readings are added to a string afterwards, as
    // their number varies and buf-sized text would be cut.
    std::snprintf(line, sizeof line, "%s  address %-3u  %-4s %-19s  %-15s  repeats %u", at.c_str(), e.address,
                  command_text(e.command).c_str(), name.empty() ? "unknown" : name.c_str(),
                  parameter_text(e.command, e.parameter).c_str(), e.repeats);
    std::string out = line;
    for (std::size_t i = 0; i < e.other_count; ++i) {
        const Frame& f = e.others[i];
        // Bytes 1, 2 and 3 of a frame are its address, command and parameter. Two other readings
        // add "  ambiguous, or address 2 S relay 3; or address 3 S relay 3".
        out += (i == 0 ? "  ambiguous, or address " : "; or address ") + std::to_string(f[1]) + " " +
               command_text(f[2]) + " " + parameter_text(f[2], f[3]);
    }
    return out;
}

std::string json_line(const DecodedEvent& e, std::string_view time, const CardRelays* relays) {
    using Kind = DecodedEvent::Kind;
    Json j;
    j["time"] = time;
    // There is no whole frame here, so the object ends after "time" and "error" and has none of
    // the field keys.
    if (e.kind == Kind::stray_bytes || e.kind == Kind::partial_frame) {
        j["error"] = (e.kind == Kind::stray_bytes ? "stray bytes: " : "partial frame: ") + hex_bytes(e);
        return j.dump();
    }
    // A frame with a bad checksum gets its fields too, just as received; a consumer has to look at
    // "checksum_ok" before relying on them.
    frame_fields(j, e.address, e.command, e.parameter);
    j["repeats"] = e.repeats;
    j["checksum_ok"] = e.kind == Kind::command;
    j["ambiguous"] = e.ambiguous;
    if (e.ambiguous) {
        Json others = Json::array();
        for (std::size_t i = 0; i < e.other_count; ++i) {
            Json other;
            frame_fields(other, e.others[i][1], e.others[i][2], e.others[i][3]);
            others.push_back(other);
        }
        j["other_readings"] = others;
    }
    // A null pointer leaves the key out altogether, which differs from a list of nulls for a card
    // whose relays are unknown.
    if (relays != nullptr) {
        j["relays"] = relays_json(*relays);
    }
    if (e.kind == Kind::bad_checksum) {
        j["error"] = "bad checksum: " + hex_bytes(e);
    }
    return j.dump();
}

std::string summary_json(std::string_view time, const std::map<std::uint8_t, CardRelays>& cards) {
    Json list = Json::array();
    for (const auto& [address, relays] : cards) {
        Json card;
        card["address"] = address;
        card["relays"] = relays_json(relays);
        list.push_back(card);
    }
    Json j;
    j["time"] = time;
    j["summary"] = list;
    return j.dump();
}

std::string relays_line(std::uint8_t address, const CardRelays& relays) {
    // Under the event line's address column, as wide as its widest number.
    char head[40];
    std::snprintf(head, sizeof head, "              address %-3u  relays [", address);
    std::string out = head;
    for (std::size_t r = 0; r < relays.size(); ++r) {
        out += ' ';
        switch (relays[r]) {
        // The index counts from 0 and relays from 1, so relays[2] shows as 3.
        case RelayState::on: out += static_cast<char>(relay_digit(static_cast<std::int32_t>(r + 1))); break;
        case RelayState::off: out += '.'; break;
        case RelayState::unknown: out += '?'; break;
        }
    }
    return out + " ]";
}

std::string time_of_day(ReadTimes::Time at) {
    const tm local = local_time(at);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    // strftime returns the length without the ending null, 8 for "01:53:22", so the milliseconds
    // start on top of that null.
    std::snprintf(buf + n, sizeof buf - n, ".%03d", milliseconds_of(at));
    return buf;
}

std::string iso_time(ReadTimes::Time at) {
    const tm local = local_time(at);
    char buf[48];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    // tm_gmtoff is in seconds east of UTC; this makes it minutes. The sign is printed apart from
    // the hours, since an offset of -30 minutes has 0 hours and would lose it. -12600 s gives
    // -210, then 3 and 30, shown as "-03:30".
    const long offset = local.tm_gmtoff / 60;
    const long hours = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(buf + n, sizeof buf - n, ".%03d%c%02ld:%02ld", milliseconds_of(at), offset < 0 ? '-' : '+', hours,
                  (offset < 0 ? -offset : offset) % 60);
    return buf;
}

} // namespace orvane::cli
