#include "value_list.hpp"

#include "printable.hpp"

#include <algorithm>

namespace orvane::commands {
namespace {

constexpr std::string_view every = "all";

std::string quoted(std::string_view text) {
    return in_quotes(text, 32);
}

constexpr std::string_view forms = "a list is like 1,3,5-8 or all";

} // namespace

std::string list_text(Kind kind) {
    return range_text(kind) + "; " + std::string(forms);
}

ParsedList parse_list(Kind kind, std::string_view text) {
    ParsedList out;
    if (text == every) {
        for (int v = range_of(kind).min; v <= range_of(kind).max; ++v) {
            out.values.push_back(v);
        }
        return out;
    }
    // What is wrong with the list as a whole, then what is allowed.
    auto fail = [&](const std::string& what) {
        out.values.clear();
        out.error = quoted(text) + " " + what + "; " + allowed(kind) + ", and " + std::string(forms);
        return out;
    };
    // A number in it that is wrong says so itself; shown within the list
    // unless it is the whole word.
    auto bad_number = [&](const Parsed& p) {
        out.values.clear();
        out.error = text.find_first_of(",-", 1) == std::string_view::npos
                        ? p.error
                        : "in " + quoted(text) + ": " + p.error;
        return out;
    };
    std::string_view rest = text;
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        if (item.empty()) {
            return fail("has an empty item");
        }
        if (item == every) {
            return fail("mixes all with other values: all stands alone");
        }
        // A dash after the first character joins a range; a leading one is
        // a sign, which parse_argument refuses.
        const std::size_t dash = item.find('-', 1);
        const Parsed low = parse_argument(kind, item.substr(0, dash));
        if (!low.ok()) {
            return bad_number(low);
        }
        int high = low.value;
        if (dash != std::string_view::npos) {
            const Parsed end = parse_argument(kind, item.substr(dash + 1));
            if (!end.ok()) {
                return bad_number(end);
            }
            if (end.value < low.value) {
                return fail(item == text ? "runs backwards"
                                         : "has a range that runs backwards: " + std::string(item));
            }
            high = end.value;
        }
        for (int v = low.value; v <= high; ++v) {
            if (std::find(out.values.begin(), out.values.end(), v) != out.values.end()) {
                return fail("names " + std::to_string(v) + " twice");
            }
            out.values.push_back(v);
        }
        if (comma == std::string_view::npos) {
            return out;
        }
        rest.remove_prefix(comma + 1);
    }
}

} // namespace orvane::commands
