// Values the handlers read from a request, and the 400 "bad value" that
// says which one is wrong.
#ifndef ORVANE_GATEWAY_REQUEST_VALUES_HPP
#define ORVANE_GATEWAY_REQUEST_VALUES_HPP

#include "config/config.hpp"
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

// A path segment percent-decoded: a relay's name may hold a space.
[[nodiscard]] std::string path_value(std::string_view segment);

// A relay of `card` as a request names it: its number (3, "3") or its name
// as the configuration writes it ("porch", not "Porch"); 0 for neither.
[[nodiscard]] int relay_of(const CardConfig& card, std::string_view text);
[[nodiscard]] int relay_of_json(const CardConfig& card, const nlohmann::json& value);

// For messages: "card lights has relays 1 to 8, named porch, hall".
[[nodiscard]] std::string relay_choices(const CardConfig& card);

}  // namespace orvaned

#endif
