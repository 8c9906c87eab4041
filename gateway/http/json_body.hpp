// A request's JSON body, read whole. A key given twice is refused: parsers
// disagree on which one counts, and another site's form can make a body
// whose last duplicate says what the form's visible field does not.
#ifndef ORVANE_GATEWAY_JSON_BODY_HPP
#define ORVANE_GATEWAY_JSON_BODY_HPP

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <variant>

namespace orvaned {

// The parsed JSON, or what is wrong with it (not JSON, or the key given
// twice).
[[nodiscard]] std::variant<nlohmann::json, std::string> parse_json_body(std::string_view body);

}  // namespace orvaned

#endif
