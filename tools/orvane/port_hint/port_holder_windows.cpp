// Windows does not say which process has a COM port open, so the holder of
// a busy port stays unnamed.
#include "port_holder.hpp"

namespace orvane::cli {

std::optional<PortHolder> port_holder(const std::string& /*port*/) { return std::nullopt; }

} // namespace orvane::cli
