/*
 * Lists the schedules and switches one on or off by name. The name is checked first, then the
 * body, and the gateway gets the change only when both hold.
 */
#include "http/handlers.hpp"

#include "http/http_face.hpp"
#include "http/request_values.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace orvaned {

namespace {

// "a, b" or "none", for the 404 of a name not known.
std::string listed(const std::vector<std::string>& names) {
    if (names.empty()) {
        return "none";
    }
    std::string out;
    for (const std::string& n : names) {
        // The parentheses matter: + binds tighter than ?:, so without them the first name would be
        // lost.
        out += (out.empty() ? "" : ", ") + n;
    }
    return out;
}

}  // namespace

void serve_schedules(RouteCall& call) { call.respond(call.gateway.schedules()); }

// {"enabled": true | false}
void set_schedule(RouteCall& call) {
    const std::string name = path_value(call.params["name"]);
    // The names are gathered for the message only when this fails, so that a caller who mistyped
    // one can see the choices.
    if (!call.gateway.has_schedule(name)) {
        return call.respond(json_error(404, "not found",
                                       "no schedule named \"" + name + "\"; the schedules: " +
                                           listed(call.gateway.schedule_names())));
    }
    auto body = read_object(call.request.body, {"enabled"});
    if (auto* err = std::get_if<HttpResponse>(&body)) {
        return call.respond(std::move(*err));
    }
    const nlohmann::json& j = std::get<nlohmann::json>(body);
    // A missing key, 1 and "true" are all refused: there is no default, so an empty object changes
    // nothing. The type test also keeps get<bool> below from throwing.
    if (!j.contains("enabled") || !j["enabled"].is_boolean()) {
        return call.respond(bad_value(R"(give {"enabled": true} or {"enabled": false})"));
    }
    call.gateway.set_schedule_enabled(call.caller.name, name, j["enabled"].get<bool>(), std::move(call.respond));
}

}  // namespace orvaned
