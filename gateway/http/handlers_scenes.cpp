/*
 * Lists the scenes and applies one by name. Applying checks the name before the body, so an
 * unknown scene gets its 404 whatever was sent with it, and the gateway is called last, once
 * nothing is left to refuse.
 */
#include "http/handlers.hpp"

#include "http/http_face.hpp"
#include "http/request_values.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace orvaned {

void serve_scenes(RouteCall& call) { call.respond(call.gateway.scenes()); }

// No body, {} or {"wait": false}.
void apply_scene_now(RouteCall& call) {
    const std::string name = path_value(call.params["name"]);
    if (call.gateway.config().scene_named(name) == nullptr) {
        std::string names;
        for (const SceneConfig& s : call.gateway.config().scenes) {
            // The separator goes before each name but the first: "a", then "a, b".
            names += (names.empty() ? "" : ", ") + s.name;
        }
        return call.respond(json_error(404, "not found", "no scene named \"" + name + "\"; the scenes: " +
                                                             (names.empty() ? "none" : names)));
    }
    // Starting from an empty object lets a request without a body take the same path as {}. The
    // empty text is not given to read_object, and read_wait finds an object either way.
    nlohmann::json j = nlohmann::json::object();
    if (!call.request.body.empty()) {
        auto body = read_object(call.request.body, {"wait"});
        if (auto* err = std::get_if<HttpResponse>(&body)) {
            return call.respond(std::move(*err));
        }
        j = std::move(std::get<nlohmann::json>(body));
    }
    const auto wait = read_wait(j);
    if (const auto* err = std::get_if<HttpResponse>(&wait)) {
        return call.respond(*err);
    }
    call.gateway.apply_scene(call.caller.name, name, std::get<bool>(wait), std::move(call.respond));
}

}  // namespace orvaned
