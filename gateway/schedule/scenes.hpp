// Scenes: named sets of relay states, applied in one request. On each port
// the packets go in one unbroken sequence, every off before any on, so that
// interlocks hold; a scene's ons on a latched port are refused as any on
// is. The audit log names the scene and who applied it.
#ifndef ORVANE_GATEWAY_SCHEDULE_SCENES_HPP
#define ORVANE_GATEWAY_SCHEDULE_SCENES_HPP

#include "core/result.hpp"

#include <string>
#include <string_view>

namespace orvaned {

class Gateway;

// The source a scene's commands are logged with: "scene:NAME by WHO".
[[nodiscard]] std::string scene_source(std::string_view scene, std::string_view who);

// Applies the scene of that name (Status::invalid for an unknown one); the
// answer is the scene's as a whole once every port's part is answered.
void apply_scene(Gateway& gateway, const std::string& who, std::string_view name, bool wait, Reply reply);

}  // namespace orvaned

#endif
