#include "http/request_values.hpp"

#include "core/concat.hpp"
#include "http/json_body.hpp"

#include <algorithm>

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

}  // namespace orvaned
