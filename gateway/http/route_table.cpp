/*
 * Picks the route for a request, or writes the answer that refuses it. find_route tries the routes
 * in list order, and path_matches either compares the whole text or walks pattern and path
 * together, one segment at a time. Parameters are kept as views, so the texts behind pattern and
 * path must outlive the match.
 */
#include "http/route_table.hpp"

#include <string>

namespace orvaned {

namespace {

// The next non-empty segment of `path`, taken off its front; "" at the end.
std::string_view next_segment(std::string_view& path) {
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    const auto slash = path.find('/');
    // With no slash left, find gives npos and substr takes the whole rest.
    const std::string_view segment = path.substr(0, slash);
    path.remove_prefix(segment.size());
    return segment;
}

bool is_parameter(std::string_view segment) {
    // A name must stand between the braces: "{}" is compared as a plain word.
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

std::string_view PathParams::operator[](std::string_view name) const {
    for (const auto& [n, value] : values_) {
        if (n == name) {
            return value;
        }
    }
    return {};
}

bool path_matches(std::string_view pattern, std::string_view path, bool exact, PathParams& params) {
    if (exact) {
        return path == pattern;
    }
    // Collected apart, so that a mismatch in a later segment leaves `params` untouched.
    PathParams found;
    while (true) {
        const std::string_view want = next_segment(pattern);
        const std::string_view got = next_segment(path);
        if (want.empty() || got.empty()) {
            // Both must end together: a pattern or path with a segment left over does not fit.
            if (!want.empty() || !got.empty()) {
                return false;
            }
            params = std::move(found);
            return true;
        }
        if (is_parameter(want)) {
            // "{card}" has 6 characters; the 4 from index 1 are "card".
            found.add(want.substr(1, want.size() - 2), got);
        } else if (want != got) {
            return false;
        }
    }
}

std::variant<RouteMatch, HttpResponse> find_route(std::span<const Route> routes, std::string_view method,
                                                  std::string_view path) {
    std::string allow;
    std::string use;
    for (const Route& route : routes) {
        PathParams params;
        if (!path_matches(route.pattern, path, route.exact, params)) {
            continue;
        }
        if (route.method == method) {
            return RouteMatch{&route, std::move(params)};
        }
        // Routes for GET and POST give "GET, POST" for the header and "GET or POST" for the text.
        allow += allow.empty() ? "" : ", ";
        allow += route.method;
        use += use.empty() ? "" : " or ";
        use += route.method;
    }
    if (allow.empty()) {
        return json_error(404, "not found", "no such route: " + std::string(path));
    }
    HttpResponse r = json_error(405, "method not allowed", "use " + use + " here");
    r.headers.emplace_back("Allow", std::move(allow));
    return r;
}

}  // namespace orvaned
