/*
 * Builds the table that ties a method and a path pattern to the access it asks for and the handler
 * that answers. The page's files come first, one route for each, then the fixed routes. Reading
 * asks for the read scope, switching and stopping for operate, and the raw command for admin.
 */
#include "http/api_routes.hpp"

#include "http/handlers.hpp"
#include "http/web_files.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

namespace orvaned {

std::span<const Route> api_routes() {
    // Built once, on the first call. The span returned points into this vector's storage, so the
    // vector must stay unchanged afterwards; const sees to that.
    static const std::vector<Route> routes = [] {
        std::vector<Route> r;
        // The files share one handler, which finds its file again by comparing the request's path
        // with the same list.
        std::transform(web_files().begin(), web_files().end(), std::back_inserter(r),
                       [](const WebFile& file) { return Route{"GET", file.path, anyone, serve_web_file, true}; });
        // A scope here is the least that will do: authenticate refuses a token whose scope
        // compares lower with 403, so a higher one passes too.
        const Access read = token_with(Scope::read);
        const Access operate = token_with(Scope::operate);
        const Access admin = token_with(Scope::admin);
        // The names in braces are the keys the handlers look up in call.params; rename one here
        // and its handler must follow.
        r.insert(r.end(), {
            {"GET", "/api/v1/openapi.json", anyone, serve_openapi},
            {"GET", "/metrics", read, serve_metrics},
            {"GET", "/api/v1/whoami", token_if_given, serve_whoami},
            {"GET", "/api/v1/state", read, serve_state},
            {"GET", "/api/v1/events", read, serve_events},
            {"GET", "/api/v1/stream", read, open_stream},
            {"POST", "/api/v1/estop", operate, stop_all_ports},
            {"POST", "/api/v1/cards/{card}/relays/{relay}", operate, switch_relay},
            {"POST", "/api/v1/cards/{card}/relays", operate, switch_card_relays},
            {"GET", "/api/v1/schedules", read, serve_schedules},
            {"POST", "/api/v1/schedules/{name}", operate, set_schedule},
            {"GET", "/api/v1/scenes", read, serve_scenes},
            {"POST", "/api/v1/scenes/{name}", operate, apply_scene_now},
            {"POST", "/api/v1/ports/{port}/estop", operate, stop_port},
            {"POST", "/api/v1/ports/{port}/rearm", operate, rearm_port},
            {"POST", "/api/v1/ports/{port}/command", admin, send_raw_command},
        });
        return r;
    }();
    return routes;
}

}  // namespace orvaned
