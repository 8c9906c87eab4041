#include "relay_words.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace orvane::commands {
namespace {

// ASCII only: the words are ASCII, and no other byte may match one.
constexpr char lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool same_letters(std::string_view a, std::string_view b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return lower(x) == lower(y); });
}

template <typename Matches>
std::optional<RelayAction> find(Matches matches) noexcept {
    const auto* row = std::find_if(std::begin(relay_words), std::end(relay_words), matches);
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
// A word and its payload are one word in two cases, so that each side reads
// the other's.
static_assert(std::all_of(std::begin(relay_words), std::end(relay_words),
                          [](const RelayWords& w) { return same_letters(w.word, w.payload); }));
// The other payloads come in pairs, or not at all (payload_choices).
static_assert(std::all_of(std::begin(relay_words), std::end(relay_words),
                          [](const RelayWords& w) { return w.also[0].empty() == w.also[1].empty(); }));

const RelayWords& words_of(RelayAction action) noexcept {
    return relay_words[static_cast<std::size_t>(action)];
}

std::optional<RelayAction> action_from_word(std::string_view word) noexcept {
    return find([&](const RelayWords& w) { return same_letters(w.word, word); });
}

std::optional<RelayAction> action_from_payload(std::string_view payload) noexcept {
    return find([&](const RelayWords& w) {
        return same_letters(w.payload, payload) ||
               std::any_of(w.also.begin(), w.also.end(),
                           [&](std::string_view a) { return !a.empty() && same_letters(a, payload); });
    });
}

std::optional<RelayAction> action_of_command(std::string_view command) noexcept {
    return find([&](const RelayWords& w) { return w.command == command; });
}

std::string payload_choices() {
    std::string out = choices(&RelayWords::payload, "") + " (any case)";
    std::string_view separator = "; ";
    for (const RelayWords& w : relay_words) {
        if (!w.also[0].empty()) {
            out += std::string(separator) + std::string(w.also[0]) + " or " + std::string(w.also[1]) + " for " +
                   std::string(w.payload);
            separator = ", ";
        }
    }
    return out;
}

std::string word_choices(std::string_view quote) {
    return choices(&RelayWords::word, quote);
}

} // namespace orvane::commands
