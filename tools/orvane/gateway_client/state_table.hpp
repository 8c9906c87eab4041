// `orvane status`: a gateway's state (GET /api/v1/state) as a table of its
// ports, then each card's relays. Pure: text in, text out.
#ifndef ORVANE_TOOLS_STATE_TABLE_HPP
#define ORVANE_TOOLS_STATE_TABLE_HPP

#include <string>

namespace orvane::cli {

struct StateTable {
    std::string text;  // lines, each ending in '\n'
    std::string error; // the answer is not the gateway's state
};

// port bench: online, not latched, queue 0
// card lights (address 1 on port bench):
//   1  porch  on       since 2026-12-18T05:20:01.123Z  by anonymous (sent)
StateTable state_table(const std::string& json_text);

} // namespace orvane::cli

#endif
