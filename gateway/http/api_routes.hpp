// The gateway's routes: the page's files, the API under /api/v1 and the
// metrics, each with its method, the access it asks for and its handler.
#ifndef ORVANE_GATEWAY_API_ROUTES_HPP
#define ORVANE_GATEWAY_API_ROUTES_HPP

#include "http/route_table.hpp"

#include <span>

namespace orvaned {

[[nodiscard]] std::span<const Route> api_routes();

}  // namespace orvaned

#endif
