// A request's query string ("after=10&limit=50"), read by uriparser: keys
// and values percent-decoded.
#ifndef ORVANE_GATEWAY_QUERY_STRING_HPP
#define ORVANE_GATEWAY_QUERY_STRING_HPP

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvaned {

class QueryString {
public:
    explicit QueryString(std::string_view query);

    // The value of the first `key`: "" for a key without '=', nothing when
    // the key is not there.
    [[nodiscard]] std::optional<std::string> value(std::string_view key) const;

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace orvaned

#endif
