/*
 * Works out what a frame does to relays and plays that onto a map of cards. The two public apply
 * calls both go through frame_effect and differ only in the reading they pass. The private apply
 * then forgets every card, changes one relay, or sets whole cards to unknown. A card without a map
 * entry is answered from initial_.
 */
#include "card_model.hpp"

namespace orvane {
namespace {

constexpr CardRelays all(RelayState state) noexcept {
    CardRelays relays{};
    relays.fill(state);
    return relays;
}

Reach one(std::uint8_t address) noexcept {
    Reach reach;
    reach.addresses[reach.count++] = address;
    return reach;
}

} // namespace

int relay_of(std::uint8_t command, std::uint8_t parameter) noexcept {
    const bool switches = command == cmd::set_relay || command == cmd::clear_relay || command == cmd::toggle_relay;
    // Computed in int, so a parameter below the digits goes negative instead of wrapping: '3'
    // gives 3, 0x05 gives -43, which ends as 0.
    const int relay = parameter - relay_digit(0);
    return switches && valid_relay(relay) ? relay : 0;
}

FrameEffect frame_effect(std::uint8_t address, std::uint8_t command, std::uint8_t parameter,
                         Reading reading) noexcept {
    FrameEffect effect;
    switch (command) {
    case cmd::set_relay:
    case cmd::clear_relay:
    case cmd::toggle_relay:
        effect.reach = one(address);
        effect.relay = relay_of(command, parameter);
        // An uncertain frame keeps its relay number but leaves the change at unknown, so one relay
        // is forgotten and the card's other seven stay.
        if (effect.relay != 0 && reading == Reading::as_sent) {
            effect.change = command == cmd::set_relay     ? RelayChange::on
                            : command == cmd::clear_relay ? RelayChange::off
                                                          : RelayChange::toggle;
        }
        break;
    case cmd::send_byte: effect.reach = one(address); break;
    case cmd::set_address:
        effect.reach = one(address);
        // A card set to the address it already has is listed once: 3 to 5 reaches {3, 5}, 3 to 3
        // reaches {3}.
        if (parameter != address) {
            effect.reach.addresses[effect.reach.count++] = parameter;
        }
        break;
    case cmd::emergency_stop:
    case cmd::display_address:
    case cmd::force_address_reset: effect.reach.every_card = true; break;
    default: break;
    }
    return effect;
}

RelayState after(RelayChange change, RelayState before) noexcept {
    switch (change) {
    case RelayChange::on: return RelayState::on;
    case RelayChange::off: return RelayState::off;
    case RelayChange::toggle:
        return before == RelayState::on ? RelayState::off
               : before == RelayState::off ? RelayState::on
                                           : RelayState::unknown;
    case RelayChange::unknown: break;
    }
    return RelayState::unknown;
}

Reach CardModel::apply(std::uint8_t address, std::uint8_t command, std::uint8_t parameter) {
    return apply(frame_effect(address, command, parameter));
}

Reach CardModel::apply_uncertain(std::uint8_t address, std::uint8_t command, std::uint8_t parameter) {
    return apply(frame_effect(address, command, parameter, Reading::uncertain));
}

CardRelays CardModel::relays(std::uint8_t address) const {
    const auto it = cards_.find(address);
    return it == cards_.end() ? all(initial_) : it->second;
}

CardRelays& CardModel::card(std::uint8_t address) {
    // An existing entry is left as it is; the initial state fills only a new one.
    return cards_.try_emplace(address, all(initial_)).first->second;
}

void CardModel::forget_every_card() {
    // Cards without an entry are answered from this, so clearing the map entries alone would leave
    // them at the old state.
    initial_ = RelayState::unknown;
    for (auto& entry : cards_) {
        entry.second = all(RelayState::unknown);
    }
}

Reach CardModel::apply(const FrameEffect& effect) {
    const Reach& reach = effect.reach;
    if (reach.every_card) {
        // Also the cards no command has reached yet.
        forget_every_card();
    } else if (effect.relay != 0) {
        // A nonzero relay comes with exactly one address, so the first is the card; relay 1 sits
        // at index 0.
        RelayState& r = card(reach.addresses[0])[static_cast<std::size_t>(effect.relay - 1)];
        r = after(effect.change, r);
    } else {
        for (std::size_t i = 0; i < reach.count; ++i) {
            card(reach.addresses[i]) = all(RelayState::unknown);
        }
    }
    return reach;
}

} // namespace orvane
