/*
 * Takes a request from its target to its handler: split off the query, find the route, check the
 * caller, call. Either check may answer instead, and then the handler never runs.
 */
#include "http/routes.hpp"

#include "http/api_routes.hpp"
#include "http/authenticate.hpp"
#include "http/handlers.hpp"
#include "http/route_table.hpp"

namespace orvaned {

void Routes::handle(const HttpRequest& req, HttpRespond respond) {
    const std::string_view target = req.target;
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    // Without this test npos + 1 would wrap to 0 and make the whole target the query.
    const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);

    auto found = find_route(api_routes(), req.method, path);
    if (auto* refusal = std::get_if<HttpResponse>(&found)) {
        return respond(std::move(*refusal));
    }
    const RouteMatch& match = std::get<RouteMatch>(found);
    // The access needed is the route's, so the route has to be found first.
    auto caller = authenticate(req, match.route->access, tokens_);
    if (auto* refusal = std::get_if<HttpResponse>(&caller)) {
        return respond(std::move(*refusal));
    }
    RouteCall call{req, path, query, match.params, std::get<Caller>(caller), std::move(respond),
                   gateway_, tokens_.has_value(), origins_, streams_};
    match.route->handler(call);
}

}  // namespace orvaned
