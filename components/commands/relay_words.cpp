#include "relay_words.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace orvane::commands {
namespace {

template <typename Field>
std::optional<RelayAction> find(std::string_view text, Field field) noexcept {
    const auto* row = std::find_if(std::begin(relay_words), std::end(relay_words),
                                   [&](const RelayWords& w) { return w.*field == text; });
    return row == std::end(relay_words) ? std::nullopt : std::optional(row->action);
}

template <typename Field>
std::string choices(Field field, std::string_view quote) {
    std::string out;
    constexpr std::size_t n = std::size(relay_words);
    for (std::size_t i = 0; i < n; ++i) {
        out += i == 0 ? "" : i + 1 == n ? " or " : ", ";
        out += quote;
        out += relay_words[i].*field;
        out += quote;
    }
    return out;
}

} // namespace

// The rows are in the order of the actions, so an action is its row's index.
static_assert(relay_words[static_cast<int>(RelayAction::on)].action == RelayAction::on &&
              relay_words[static_cast<int>(RelayAction::off)].action == RelayAction::off &&
              relay_words[static_cast<int>(RelayAction::toggle)].action == RelayAction::toggle);

const RelayWords& words_of(RelayAction action) noexcept {
    return relay_words[static_cast<std::size_t>(action)];
}

std::optional<RelayAction> action_from_word(std::string_view word) noexcept {
    return find(word, &RelayWords::word);
}

std::optional<RelayAction> action_from_payload(std::string_view payload) noexcept {
    return find(payload, &RelayWords::payload);
}

std::optional<RelayAction> action_of_command(std::string_view command) noexcept {
    return find(command, &RelayWords::command);
}

std::string payload_choices() {
    return choices(&RelayWords::payload, "");
}

std::string word_choices(std::string_view quote) {
    return choices(&RelayWords::word, quote);
}

} // namespace orvane::commands
