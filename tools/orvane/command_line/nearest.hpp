// Which known word a mistyped one was meant to be, for "did you mean".
#ifndef ORVANE_TOOLS_NEAREST_HPP
#define ORVANE_TOOLS_NEAREST_HPP

#include <span>
#include <string>
#include <string_view>

namespace orvane::cli {

// The candidate that `word` most likely stands for: the only one that
// starts with it, or the closest by edits (a letter added, dropped,
// changed, or two swapped) when few enough for the candidate's length.
// "" when none is close.
std::string nearest(std::string_view word, std::span<const std::string> candidates);

} // namespace orvane::cli

#endif
