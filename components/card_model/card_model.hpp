// What the relays of each card are after the commands sent on one line, as
// far as those commands tell: each relay is on, off or unknown. No I/O; the
// only allocation is the map entry of a card the first time a command
// reaches it.
//
// The rule, per command byte of a frame (address, command, parameter):
// - set, clear, toggle with a relay digit ('1' to '8'): that relay of the
//   addressed card is on, off, or the other way round (unknown stays
//   unknown).
// - set, clear, toggle with any other parameter, send byte, and display
//   address: the card reads the parameter or shows something in its own way
//   and may switch relays while doing so, so the relays of the addressed card
//   (for display address, of every card: it goes to all of them) become
//   unknown.
// - emergency stop and force address reset go to every card: what a card
//   does on an emergency stop is the card's business, and after an address
//   reset no address is known to name the same card as before. Every relay
//   of every card becomes unknown, also of cards that no command has reached
//   yet.
// - set address: the card moves from the old address to the new one; which
//   card now answers to either address is not known, so both become
//   unknown.
// - any other command byte is no command of the card, which ignores it: the
//   view stays.
// A command that may not have been read as sent (Reading::uncertain, as the
// monitor reads the line) makes every relay that it could have switched
// unknown.
//
// frame_effect() is the rule. CardModel keeps a view of a line by it (the
// monitor's, with `initial` off: it plays a card just powered up). The
// gateway applies it to the cards of its configuration on the frame's port,
// all of them where a frame reaches every card.
#ifndef ORVANE_COMPONENTS_CARD_MODEL_CARD_MODEL_HPP
#define ORVANE_COMPONENTS_CARD_MODEL_CARD_MODEL_HPP

#include "command_argument.hpp"
#include "orvane.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

namespace orvane {

enum class RelayState : std::uint8_t { unknown, off, on };

inline constexpr auto relays_per_card = static_cast<std::size_t>(commands::relays_per_card);

// A card's relays, relay 1 first.
using CardRelays = std::array<RelayState, relays_per_card>;

// The cards a command reached: every card, or up to two addresses.
struct Reach {
    bool every_card = false;
    std::array<std::uint8_t, 2> addresses{};
    std::size_t count = 0;
};

// How a frame was read: as it went out, or off the line where it may have
// been another frame.
enum class Reading : std::uint8_t { as_sent, uncertain };

// What a frame does to one relay.
enum class RelayChange : std::uint8_t { on, off, toggle, unknown };

// What one frame does to the relays of the cards it reaches. With `relay`
// (1 to 8) it changes that relay of the one card reached and leaves the
// others; with relay 0 every relay of every card reached becomes unknown.
// Reaching no card, it changes nothing.
struct FrameEffect {
    Reach reach;
    int relay = 0;
    RelayChange change = RelayChange::unknown;
};

[[nodiscard]] FrameEffect frame_effect(std::uint8_t address, std::uint8_t command, std::uint8_t parameter,
                                       Reading reading = Reading::as_sent) noexcept;

// A relay after a change (a toggle of an unknown relay stays unknown).
[[nodiscard]] RelayState after(RelayChange change, RelayState before) noexcept;

class CardModel {
public:
    // `initial`: the relays of a card that no command has reached yet (off
    // for a card known to have just been powered up).
    explicit CardModel(RelayState initial = RelayState::unknown) noexcept : initial_(initial) {}

    // A command frame that went out to, or arrived at, the cards.
    Reach apply(std::uint8_t address, std::uint8_t command, std::uint8_t parameter);
    // A frame that may or may not be the command that was sent.
    Reach apply_uncertain(std::uint8_t address, std::uint8_t command, std::uint8_t parameter);

    // The relays of the card at `address`.
    [[nodiscard]] CardRelays relays(std::uint8_t address) const;
    // Every card a command has reached, by address.
    [[nodiscard]] const std::map<std::uint8_t, CardRelays>& cards() const noexcept { return cards_; }

private:
    Reach apply(const FrameEffect& effect);
    CardRelays& card(std::uint8_t address);
    void forget_every_card();

    RelayState initial_;
    std::map<std::uint8_t, CardRelays> cards_;
};

// The relay (1 to 8) that a set, clear or toggle frame switches, or 0 when
// the command is none of these or the parameter is no relay digit.
int relay_of(std::uint8_t command, std::uint8_t parameter) noexcept;

} // namespace orvane

#endif
