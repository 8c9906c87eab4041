#include "http/http_types.hpp"

#include <nlohmann/json.hpp>

namespace orvaned {

HttpResponse json_error(unsigned status, std::string_view error, std::string_view detail) {
    HttpResponse r;
    r.status = status;
    // The detail may quote what the client sent, in any bytes: those that
    // are not UTF-8 become U+FFFD rather than an exception.
    r.body = nlohmann::json{{"error", error}, {"detail", detail}}.dump(-1, ' ', false,
                                                                        nlohmann::json::error_handler_t::replace);
    return r;
}

}  // namespace orvaned
