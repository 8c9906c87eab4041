/*
 * Turns a scene of the current configuration into one switch_many request and hands the caller's
 * reply on with it. An unknown scene or card is answered here with Status::invalid before anything
 * is sent, so such a scene is never applied in part.
 */
#include "schedule/scenes.hpp"

#include "core/gateway.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace orvaned {

std::string scene_source(std::string_view scene, std::string_view who) {
    return "scene:" + std::string(scene) + " by " + std::string(who);
}

void apply_scene(Gateway& gateway, const std::string& who, std::string_view name, bool wait, Reply reply) {
    const auto refuse = [&reply](std::string detail) {
        Result r;
        r.status = Status::invalid;
        r.detail = std::move(detail);
        reply(std::move(r));
    };
    const SceneConfig* scene = gateway.config().scene_named(name);
    if (scene == nullptr) {
        return refuse("no scene named \"" + std::string(name) + "\"");
    }
    // The configuration checked its cards when it was read; a reload may
    // have taken one off since, while an older scene's caller still asks.
    std::vector<CardEffects> changes;
    for (const SceneConfig::Setting& s : scene->relays) {
        const int card = gateway.find_card(s.target.card);
        if (card < 0) {
            return refuse("scene " + scene->name + ": the configuration has no card \"" + s.target.card + "\"");
        }
        // One entry per card, in the order the cards are first met, with its relays in the scene's
        // order: A/1, B/2, A/3 becomes A with 1 and 3, then B with 2.
        auto at = std::find_if(changes.begin(), changes.end(), [card](const CardEffects& c) { return c.card == card; });
        if (at == changes.end()) {
            at = changes.insert(changes.end(), CardEffects{card, {}});
        }
        at->changes.push_back({s.target.relay, s.on ? RelayAction::on : RelayAction::off});
    }
    gateway.switch_many(scene_source(scene->name, who), changes, wait, std::move(reply));
}

}  // namespace orvaned
