// GET /metrics: the gateway's counters as Prometheus text.
#ifndef ORVANE_GATEWAY_METRICS_HPP
#define ORVANE_GATEWAY_METRICS_HPP

#include "core/gateway.hpp"

#include <cstddef>
#include <string>

namespace orvaned {

[[nodiscard]] std::string metrics_text(const Gateway& gateway, std::size_t stream_clients);

}  // namespace orvaned

#endif
