/*
 * Turns two of the gateway's JSON answers into terminal text: a table of schedules, and one line
 * of relay states for a scene. Neither function keeps state between calls, and strings from the
 * answer go through text_of, which reads a missing or non-string value as empty. The table
 * collects its cells first and measures the columns after, because no line can be padded before
 * the longest cell is known. An answer of the wrong shape gives an error from schedule_table but
 * an empty string from scene_relays.
 */
#include "schedule_table.hpp"

#include "printable.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace orvane::cli {
namespace {

using nlohmann::json;

std::string text_of(const json& object, const char* key, std::size_t limit = 64) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) {
        return "";
    }
    return commands::printable(object[key].get_ref<const std::string&>(), limit);
}

// "2026-12-18T16:21:00+01:00" as "2026-12-18 16:21" (seconds when they
// are not 0): the site's own clock, the offset left off.
std::string local_time(const std::string& iso) {
    // The length check keeps the substr calls below in range; a shorter text, or one without the
    // T, is shown as it came. Seconds of :30 would give 2026-12-18 16:21:30.
    if (iso.size() < 19 || iso[10] != 'T') {
        return iso;
    }
    std::string out = iso.substr(0, 10) + " " + iso.substr(11, 5);
    if (iso.substr(16, 3) != ":00") {
        out += iso.substr(16, 3);
    }
    return out;
}

std::string next_of(const json& s) {
    // front() on an empty array is undefined, so an empty list must leave here too.
    if (!s.contains("next") || !s["next"].is_array() || s["next"].empty()) {
        return "-";
    }
    const json& first = s["next"].front();
    return local_time(text_of(first, "at")) + " " + text_of(first, "edge", 8);
}

std::string last_of(const json& s) {
    if (!s.contains("last") || !s["last"].is_object()) {
        return "-";
    }
    const json& last = s["last"];
    std::string out = text_of(last, "outcome", 16);
    if (const std::string detail = text_of(last, "detail", 80); !detail.empty()) {
        out += " (" + detail + ")";
    }
    return out;
}

} // namespace

ScheduleTable schedule_table(const std::string& json_text) {
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // meets the error below.
    const json doc = json::parse(json_text, nullptr, false);
    if (!doc.is_object() || !doc.contains("schedules") || !doc["schedules"].is_array()) {
        return {{}, "the answer is not the gateway's schedules"};
    }
    using Row = std::array<std::string, 6>;
    std::vector<Row> rows{{"NAME", "KIND", "TARGET", "ENABLED", "NEXT", "LAST"}};
    for (const json& s : doc["schedules"]) {
        if (!s.is_object()) {
            return {{}, "the answer is not the gateway's schedules"};
        }
        // Only a JSON true counts: a missing key, 1 or "true" reads as no, and NEXT then stays "-"
        // even when an edge is given.
        const bool enabled = s.contains("enabled") && s["enabled"] == true;
        rows.push_back({text_of(s, "name"), text_of(s, "kind", 16), text_of(s, "target"), enabled ? "yes" : "no",
                        enabled ? next_of(s) : "-", last_of(s)});
    }
    // The heading is row 0, so a single row means no schedules.
    if (rows.size() == 1) {
        return {"the gateway has no schedules\n", {}};
    }
    std::array<std::size_t, 6> width{};
    for (const Row& r : rows) {
        for (std::size_t i = 0; i < r.size(); ++i) {
            width[i] = std::max(width[i], r[i].size());
        }
    }
    ScheduleTable out;
    for (const Row& r : rows) {
        std::string line;
        for (std::size_t i = 0; i < r.size(); ++i) {
            std::string cell = r[i];
            // The last column is left unpadded to avoid trailing spaces. If sprinkler is the
            // longest name, NAME takes 9 + 2 = 11.
            if (i + 1 < r.size()) {
                cell.resize(width[i] + 2, ' ');
            }
            line += cell;
        }
        out.text += line + "\n";
    }
    return out;
}

std::string scene_relays(const std::string& json_text) {
    const json doc = json::parse(json_text, nullptr, false);
    if (!doc.is_object() || !doc.contains("cards") || !doc["cards"].is_array()) {
        return "";
    }
    std::string out;
    for (const json& c : doc["cards"]) {
        if (!c.is_object() || !c.contains("relays") || !c["relays"].is_array()) {
            continue;
        }
        std::string relays;
        for (const json& r : c["relays"]) {
            // An entry without an integer number is dropped, but its card is still listed.
            if (r.is_object() && r.contains("number") && r["number"].is_number_integer()) {
                relays += (relays.empty() ? "" : ", ") + std::to_string(r["number"].get<int>()) + " " +
                          text_of(r, "state", 16);
            }
        }
        out += (out.empty() ? "" : "; ") + text_of(c, "card") + ": " + relays;
    }
    return out;
}

} // namespace orvane::cli
