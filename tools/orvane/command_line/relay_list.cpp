/*
 * Reads a relay argument into numbers and names. Single words and plain number lists go to the
 * shared parsers; a list with a name in it is split at commas, read item by item and then searched
 * for repeats. Errors are returned as text, not thrown.
 */
#include "relay_list.hpp"

#include "command_argument.hpp"
#include "printable.hpp"
#include "value_list.hpp"

#include <algorithm>
#include <iterator>

namespace orvane::cli {

bool is_relay_name(std::string_view word) {
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative and count as
    // control characters.
    const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    return !word.empty() && !(word[0] >= '0' && word[0] <= '9') && word[0] != '-' && word[0] != '+' &&
           word != "all" && std::none_of(word.begin(), word.end(), control);
}

namespace {

std::vector<std::string_view> items_of(std::string_view text) {
    std::vector<std::string_view> items;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        // Empty items are kept: "1,,2" gives three, the middle one empty.
        items.push_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) {
            return items;
        }
        start = comma + 1;
    }
}

} // namespace

RelayList read_relays(std::string_view text, bool list) {
    using commands::Kind;
    RelayList out;
    if (!list) {
        if (is_relay_name(text)) {
            out.items.push_back({0, std::string(text)});
        } else {
            const commands::Parsed p = commands::parse_argument(Kind::relay, text);
            out.error = p.error;
            // An item is added even when parsing failed, so error has to be checked before items.
            out.items.push_back({p.value, {}});
        }
        return out;
    }
    const std::vector<std::string_view> items = items_of(text);
    // Without a name it is a plain list, with the value list's own messages.
    if (std::none_of(items.begin(), items.end(), is_relay_name)) {
        commands::ParsedList numbers = commands::parse_list(Kind::relay, text);
        out.error = std::move(numbers.error);
        std::transform(numbers.values.begin(), numbers.values.end(), std::back_inserter(out.items),
                       [](int n) { return RelayItem{n, {}}; });
        return out;
    }
    const auto fail = [&](const std::string& why) {
        // The items read so far are dropped, so a failed mixed list has none.
        out.items.clear();
        out.error = "in " + commands::in_quotes(text, 64) + ": " + why;
        return out;
    };
    for (const std::string_view item : items) {
        if (is_relay_name(item)) {
            out.items.push_back({0, std::string(item)});
            continue;
        }
        // "all" already covers each relay, so it cannot be combined with names.
        if (item == "all") {
            return fail("all stands alone");
        }
        const commands::ParsedList numbers = commands::parse_list(Kind::relay, item);
        if (!numbers.ok()) {
            return fail(numbers.error);
        }
        for (const int n : numbers.values) {
            out.items.push_back({n, {}});
        }
    }
    // Each item is compared with those before it, so "porch,2,1-3" fails at the second 2. A name
    // and a number are never equal here, even if the gateway gives both to one relay.
    for (auto it = out.items.begin(); it != out.items.end(); ++it) {
        const auto same = [&](const RelayItem& r) { return r.number == it->number && r.name == it->name; };
        if (std::find_if(out.items.begin(), it, same) != it) {
            return fail("relay " + (it->name.empty() ? std::to_string(it->number) : commands::in_quotes(it->name, 64)) +
                        " appears twice; a relay may appear once");
        }
    }
    return out;
}

} // namespace orvane::cli
