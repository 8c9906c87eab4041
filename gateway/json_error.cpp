/*
 * Builds an error answer: the given status and a JSON object with "error" and "detail".
 */
#include "http_types.hpp"

#include <nlohmann/json.hpp>

namespace orvaned {

HttpResponse json_error(unsigned status, std::string_view error, std::string_view detail) {
    HttpResponse r;
    r.status = status;
    r.body = nlohmann::json{{"error", error}, {"detail", detail}}.dump();
    return r;
}

}  // namespace orvaned
