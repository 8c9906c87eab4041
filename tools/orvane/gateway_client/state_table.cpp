/*
 * Renders the gateway's state as one line for each port, followed by a block for each card with
 * its relays in aligned columns. read_state judges the answer first, and its error is passed on
 * unchanged; the text is then parsed again here for printing.
 */
#include "state_table.hpp"

#include "gateway_routes.hpp"
#include "printable.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace orvane::cli {
namespace {

using nlohmann::json;

// A value of the gateway's for the terminal: text escaped, anything else
// as JSON writes it; "?" when missing.
std::string field(const json& object, const char* key, std::size_t limit = 64) {
    if (!object.is_object() || !object.contains(key) || object[key].is_null()) {
        return "";
    }
    const json& v = object[key];
    // dump() would put a string in quotes, so strings are taken directly; a number 1 becomes "1".
    return commands::printable(v.is_string() ? v.get_ref<const std::string&>() : v.dump(), limit);
}

// The max keeps resize from cutting a text longer than the width.
std::string padded(std::string text, std::size_t width) {
    text.resize(std::max(text.size(), width), ' ');
    return text;
}

// value() falls back to false only for a missing key; a value that is not a boolean throws.
std::string port_line(const json& p) {
    const bool online = p.value("online", false);
    const bool latched = p.value("latched", false);
    return "port " + field(p, "name") + ": " + (online ? "online" : "offline") + ", " +
           (latched ? "latched" : "not latched") + ", queue " + field(p, "queue") + "\n";
}

std::string card_lines(const json& c) {
    std::string out = "card " + field(c, "name") + " (address " + field(c, "address") + " on port " +
                      field(c, "port") + "):\n";
    const json relays = c.contains("relays") && c["relays"].is_array() ? c["relays"] : json::array();
    std::size_t name_width = 0;
    std::size_t state_width = 0;
    // Widths need a pass of their own before any line is built. Both passes must use the same
    // limit of 24 for names, or the columns would not match.
    for (const json& r : relays) {
        name_width = std::max(name_width, field(r, "name", 24).size());
        state_width = std::max(state_width, field(r, "state").size());
    }
    for (const json& r : relays) {
        std::string line = "  " + field(r, "number") + "  ";
        // When no relay of the card has a name, the whole column is left out.
        if (name_width > 0) {
            line += padded(field(r, "name", 24), name_width) + "  ";
        }
        line += padded(field(r, "state"), state_width) + "  since " + field(r, "since") + "  by " + field(r, "by") +
                " (" + field(r, "source") + ")";
        out += line + "\n";
    }
    return out;
}

} // namespace

StateTable state_table(const std::string& json_text) {
    if (StateRead read = read_state(json_text); !read.error.empty()) {
        return {{}, std::move(read.error)};
    }
    // The loops index ports and cards without checking, so they rely on read_state having refused
    // an answer that lacks them.
    const json doc = json::parse(json_text, nullptr, false);
    StateTable out;
    for (const json& p : doc["ports"]) {
        out.text += port_line(p);
    }
    for (const json& c : doc["cards"]) {
        out.text += card_lines(c);
    }
    return out;
}

} // namespace orvane::cli
