/*
 * Turns raw request parts into checked values for the handlers. The body and "wait" readers return
 * either the value or a ready 400 answer, which the caller has to tell apart before going on,
 * while the relay readers return 0 and leave the answer to the caller.
 */
#include "http/request_values.hpp"

#include "core/concat.hpp"
#include "http/json_body.hpp"

#include <command_argument.hpp>
#include <numbers.hpp>

#include <uriparser/Uri.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace orvaned {

using json = nlohmann::json;

HttpResponse bad_value(std::string_view detail) { return json_error(400, "bad value", detail); }

std::variant<json, HttpResponse> read_object(const std::string& body, std::initializer_list<std::string_view> allowed) {
    auto parsed = parse_json_body(body);
    if (const auto* why = std::get_if<std::string>(&parsed)) {
        return json_error(400, "bad json", *why);
    }
    json j = std::move(std::get<json>(parsed));
    if (!j.is_object()) {
        return json_error(400, "bad json", "the body must be a JSON object");
    }
    // With "relay" and "wait" allowed, a body holding "wiat" is refused with both names listed, so
    // a misspelt optional field is not silently ignored.
    for (const auto& [key, value] : j.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            std::string known;
            for (const auto a : allowed) {
                known += known.empty() ? "" : ", ";
                known += a;
            }
            return bad_value(concat({"unknown field \"", key, "\"; the fields are ", known}));
        }
    }
    return j;
}

std::variant<bool, HttpResponse> read_wait(const json& j) {
    if (!j.contains("wait")) {
        return true;
    }
    if (!j["wait"].is_boolean()) {
        return bad_value("wait must be true or false");
    }
    return j["wait"].get<bool>();
}

// uriparser decodes in place and needs a writable, terminated copy. Decoding only shortens the
// text, and the returned end sets the length: "front%20door" becomes "front door". A '+' stays a
// plus.
std::string path_value(std::string_view segment) {
    std::vector<char> text(segment.begin(), segment.end());
    text.push_back('\0');
    const char* end = uriUnescapeInPlaceExA(text.data(), URI_FALSE, URI_BR_DONT_TOUCH);
    return std::string(static_cast<const char*>(text.data()), end);
}

// A number outside the range is not taken as a number and goes on to the name lookup.
int relay_of(const CardConfig& card, std::string_view text) {
    using orvane::commands::relay_range;
    // A name is never a number, so a number is always the relay's number.
    if (const auto number = orvane::commands::whole_number(text, relay_range.min, relay_range.max)) {
        return static_cast<int>(*number);
    }
    return card.relay_named(text);
}

// The range is checked on 64 bits before narrowing, so a huge number cannot wrap into a valid
// relay. The string "3" takes the same path as in a URL, while 3.0, true and null give 0.
int relay_of_json(const CardConfig& card, const json& value) {
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        return orvane::commands::within(orvane::commands::relay_range, n) ? static_cast<int>(n) : 0;
    }
    return value.is_string() ? relay_of(card, value.get_ref<const std::string&>()) : 0;
}

std::string relay_choices(const CardConfig& card) {
    std::string names;
    for (const RelaySettings& r : card.relays) {
        if (!r.name.empty()) {
            names += (names.empty() ? "" : ", ") + r.name;
        }
    }
    return concat({"card ", card.name, " has relays ", orvane::commands::range_text(orvane::commands::Kind::relay),
                   names.empty() ? ", none named" : ", named " + names});
}

}  // namespace orvaned
