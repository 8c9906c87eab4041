// Which route a request is for: its method and a path pattern whose
// segments are words or named parameters ("/api/v1/cards/{card}/relays").
// Empty segments (a doubled or a trailing slash) count for nothing; names
// are compared as sent, without percent-decoding.
#ifndef ORVANE_GATEWAY_ROUTE_TABLE_HPP
#define ORVANE_GATEWAY_ROUTE_TABLE_HPP

#include "http/authenticate.hpp"
#include "http/http_types.hpp"

#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvaned {

struct RouteCall;
using RouteHandler = void (*)(RouteCall& call);

struct Route {
    std::string_view method;
    std::string_view pattern;
    Access access;
    RouteHandler handler;
    // The path must be the pattern as written, slashes and all (the page's
    // files, whose relative links would break otherwise).
    bool exact = false;
};

// The values of a route's parameters, by name.
class PathParams {
public:
    void add(std::string_view name, std::string_view value) { values_.emplace_back(name, value); }
    // The value of {name}; "" when the route has no such parameter.
    [[nodiscard]] std::string_view operator[](std::string_view name) const;

private:
    std::vector<std::pair<std::string_view, std::string_view>> values_;
};

struct RouteMatch {
    const Route* route = nullptr;
    PathParams params;  // views into the route's pattern and the path
};

// True when `path` (without its query) fits `pattern`; the parameters go to
// `params`.
[[nodiscard]] bool path_matches(std::string_view pattern, std::string_view path, bool exact, PathParams& params);

// The first route of `routes` with the request's method whose pattern
// `path` fits; or the answer: 405 with Allow naming the methods of the
// routes that fit but for the method, else 404.
[[nodiscard]] std::variant<RouteMatch, HttpResponse> find_route(std::span<const Route> routes,
                                                                std::string_view method, std::string_view path);

}  // namespace orvaned

#endif
