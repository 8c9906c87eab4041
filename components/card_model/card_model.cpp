#include "card_model.hpp"

namespace orvane {
namespace {

constexpr CardRelays all(RelayState state) noexcept {
    CardRelays relays{};
    relays.fill(state);
    return relays;
}

} // namespace

int relay_of(std::uint8_t command, std::uint8_t parameter) noexcept {
    const bool switches = command == cmd::set_relay || command == cmd::clear_relay || command == cmd::toggle_relay;
    const int relay = parameter - relay_digit(0);
    return switches && valid_relay(relay) ? relay : 0;
}

Reach CardModel::apply(std::uint8_t address, std::uint8_t command, std::uint8_t parameter) {
    return apply(address, command, parameter, true);
}

Reach CardModel::apply_uncertain(std::uint8_t address, std::uint8_t command, std::uint8_t parameter) {
    return apply(address, command, parameter, false);
}

CardRelays CardModel::relays(std::uint8_t address) const {
    const auto it = cards_.find(address);
    return it == cards_.end() ? all(initial_) : it->second;
}

CardRelays& CardModel::card(std::uint8_t address) {
    return cards_.try_emplace(address, all(initial_)).first->second;
}

void CardModel::forget_every_card() {
    initial_ = RelayState::unknown;
    for (auto& entry : cards_) {
        entry.second = all(RelayState::unknown);
    }
}

Reach CardModel::apply(std::uint8_t address, std::uint8_t command, std::uint8_t parameter, bool certain) {
    Reach reach;
    switch (command) {
    case cmd::set_relay:
    case cmd::clear_relay:
    case cmd::toggle_relay: {
        CardRelays& switched = card(address);
        reach.addresses[reach.count++] = address;
        const int relay = relay_of(command, parameter);
        if (relay == 0) {
            switched = all(RelayState::unknown);
            break;
        }
        RelayState& r = switched[static_cast<std::size_t>(relay - 1)];
        if (!certain) {
            r = RelayState::unknown;
        } else if (command == cmd::set_relay) {
            r = RelayState::on;
        } else if (command == cmd::clear_relay) {
            r = RelayState::off;
        } else if (r != RelayState::unknown) {
            r = r == RelayState::on ? RelayState::off : RelayState::on;
        }
        break;
    }
    case cmd::send_byte:
        card(address) = all(RelayState::unknown);
        reach.addresses[reach.count++] = address;
        break;
    case cmd::set_address:
        for (const std::uint8_t a : {address, parameter}) {
            card(a) = all(RelayState::unknown);
            if (reach.count == 0 || reach.addresses[0] != a) {
                reach.addresses[reach.count++] = a;
            }
        }
        break;
    case cmd::emergency_stop:
    case cmd::display_address:
    case cmd::force_address_reset:
        forget_every_card();
        reach.every_card = true;
        break;
    default: break;
    }
    return reach;
}

} // namespace orvane
