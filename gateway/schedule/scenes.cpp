#include "schedule/scenes.hpp"

#include "core/gateway.hpp"

// (being written)
#include <utility>

namespace orvaned {

std::string scene_source(std::string_view scene, std::string_view who) {
    return "scene:" + std::string(scene) + " by " + std::string(who);
}

void apply_scene(Gateway& /*gateway*/, const std::string& /*who*/, std::string_view /*name*/, bool /*wait*/,
                 Reply reply) {
    Result r;
    r.status = Status::invalid;
    r.detail = "scenes are being written";
    reply(std::move(r));
}

}  // namespace orvaned
