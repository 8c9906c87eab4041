// A relay argument as the command line gives it: numbers as the value list
// reads them ("1,3,5-8", "all"), or relay names of a gateway's card mixed
// in ("porch,2"), which only a gateway can turn into relays.
#ifndef ORVANE_TOOLS_RELAY_LIST_HPP
#define ORVANE_TOOLS_RELAY_LIST_HPP

#include <string>
#include <string_view>
#include <vector>

namespace orvane::cli {

struct RelayItem {
    int number = 0;   // when `name` is empty
    std::string name; // a relay's name on the gateway
};

struct RelayList {
    std::vector<RelayItem> items; // in the order written
    std::string error;            // what is wrong, when not empty
};

// Whether a word is read as a relay's name: it does not start with a digit
// or a sign, so that a mistyped number is still refused as a number, is
// not "all", and holds no control character, which no name needs and a
// terminal would act on.
bool is_relay_name(std::string_view word);

// Reads one relay (`list` false: a number or a name) or a list of them,
// comma-separated; a relay may appear once.
RelayList read_relays(std::string_view text, bool list);

} // namespace orvane::cli

#endif
