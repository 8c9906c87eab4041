// Values the handlers read from a request, and the 400 "bad value" that
// says which one is wrong.
#ifndef ORVANE_GATEWAY_REQUEST_VALUES_HPP
#define ORVANE_GATEWAY_REQUEST_VALUES_HPP

#include "http/http_types.hpp"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvaned {

[[nodiscard]] HttpResponse bad_value(std::string_view detail);


// The body as a JSON object whose keys are all among `allowed`, or the 400.
[[nodiscard]] std::variant<nlohmann::json, HttpResponse> read_object(const std::string& body,
                                                                     std::initializer_list<std::string_view> allowed);

// "wait": true (the default) or false, or the 400.
[[nodiscard]] std::variant<bool, HttpResponse> read_wait(const nlohmann::json& j);

}  // namespace orvaned

#endif
