/*
 * Reads a body in one pass and watches its keys through nlohmann's parser callback, because the
 * finished object holds one value per key and can no longer show a repeat. A syntax error is
 * reported ahead of a duplicate.
 */
#include "http/json_body.hpp"

#include <optional>
#include <set>
#include <vector>

namespace orvaned {

std::variant<nlohmann::json, std::string> parse_json_body(std::string_view body) {
    using json = nlohmann::json;
    // The keys met so far in each object open around the parser's position.
    std::vector<std::set<std::string>> open;
    std::optional<std::string> duplicate;
    const json::parser_callback_t seen = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            open.emplace_back();
            break;
        case json::parse_event_t::object_end:
            open.pop_back();
            break;
        case json::parse_event_t::key:
            // Only the innermost open object's set is asked, so {"a":{"a":1}} passes while
            // {"a":1,"a":2} records "a". The first repeat is the one kept for the message.
            if (!open.back().insert(parsed.get<std::string>()).second && !duplicate) {
                duplicate = parsed.get<std::string>();
            }
            break;
        default:
            break;
        }
        return true;
    };
    json j = json::parse(body, seen, false);
    if (j.is_discarded()) {
        return std::string("the body is not valid JSON");
    }
    if (duplicate) {
        return "the key \"" + *duplicate + "\" is given twice; give each key once";
    }
    return j;
}

}  // namespace orvaned
