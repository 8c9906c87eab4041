// The OpenAPI 3 document of the HTTP API (gateway/http/openapi.json, built in).
#ifndef ORVANE_GATEWAY_OPENAPI_HPP
#define ORVANE_GATEWAY_OPENAPI_HPP

#include <string_view>

namespace orvaned {

[[nodiscard]] std::string_view openapi_document();

}  // namespace orvaned

#endif
