/*
 * Answers the requests that only read: metrics, the caller's own identity, the state and the
 * events. Metrics and state pass on what the gateway returns at once, whoami is put together here
 * from the caller, and events hand the callback to the gateway after the query's numbers have been
 * checked.
 */
#include "http/handlers.hpp"

#include "http/http_face.hpp"
#include "http/query_string.hpp"
#include "http/request_values.hpp"

#include <numbers.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>

namespace orvaned {

void serve_metrics(RouteCall& call) { call.respond(call.gateway.metrics()); }

void serve_whoami(RouteCall& call) {
    const Caller& caller = call.caller;
    HttpResponse r;
    // Scope none marks a request that left out its token, so the name is null. Without a tokens
    // file the caller keeps its defaults instead and is shown as "anonymous" with the admin scope
    // and tokens false.
    r.body = nlohmann::json{{"name", caller.scope == Scope::none ? nlohmann::json(nullptr) : nlohmann::json(caller.name)},
                            {"scope", scope_name(caller.scope)},
                            {"tokens", call.tokens}}
                 .dump();
    call.respond(std::move(r));
}

void serve_state(RouteCall& call) { call.respond(call.gateway.state()); }

// ?tail=N: the newest N; else ?after=ID&limit=N, oldest first.
void serve_events(RouteCall& call) {
    const QueryString query(call.query);
    // tail is looked at first and excludes after; a limit beside it is ignored, so
    // ?tail=5&limit=10 asks for 5.
    if (const auto t = query.value("tail")) {
        const auto v = orvane::commands::whole_number(*t, 1, 1000);
        if (!v || query.value("after")) {
            return call.respond(bad_value("tail must be 1 to 1000, without after"));
        }
        return call.gateway.newest_events(static_cast<int>(*v), std::move(call.respond));
    }
    // With no query at all these defaults ask for up to 100 events from the start.
    long long after = 0;
    long long limit = 100;
    if (const auto a = query.value("after")) {
        const auto v = orvane::commands::whole_number(*a, 0, std::numeric_limits<std::int64_t>::max());
        if (!v) {
            return call.respond(bad_value("after must be an event id, 0 or more"));
        }
        after = *v;
    }
    if (const auto l = query.value("limit")) {
        const auto v = orvane::commands::whole_number(*l, 1, 1000);
        if (!v) {
            return call.respond(bad_value("limit must be 1 to 1000"));
        }
        limit = *v;
    }
    // The cast loses nothing, as limit is at most 1000 by now.
    call.gateway.events(after, static_cast<int>(limit), std::move(call.respond));
}

}  // namespace orvaned
