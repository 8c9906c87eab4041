// Several values of one kind in one word: "all", "1-4", "1,3,5-8". The tool,
// the gateway and the Python binding read relay lists with it, so that a
// list means the same thing everywhere.
#ifndef ORVANE_COMPONENTS_COMMANDS_VALUE_LIST_HPP
#define ORVANE_COMPONENTS_COMMANDS_VALUE_LIST_HPP

#include "command_argument.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace orvane::commands {

struct ParsedList {
    std::vector<int> values; // in the order written
    std::string error;       // empty when `values` holds the list

    [[nodiscard]] bool ok() const noexcept { return error.empty(); }
};

// Reads `text` as a comma-separated list of values and ranges ("1,3,5-8";
// a range runs upwards and includes both ends) or as the word "all", which
// is the whole range of `kind` in order. Each number is read as
// parse_argument() reads it. A value may appear once in a list; "all"
// stands alone. On error, `error` says what was wrong, names the allowed
// range and shows the forms, without naming the argument.
ParsedList parse_list(Kind kind, std::string_view text);

// The forms a list of `kind` may take, for help: "1 to 8, a list such as
// 1,3,5-8, or all".
std::string list_text(Kind kind);

} // namespace orvane::commands

#endif
