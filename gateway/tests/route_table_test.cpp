// Which route a request finds in the gateway's own table: slashes that
// count for nothing, names taken as sent, parameters, the access each
// route asks for, and the 404 and 405 answers.
#include "http/api_routes.hpp"
#include "http/route_table.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <variant>

namespace {

using orvaned::HttpResponse;
using orvaned::Route;
using orvaned::RouteMatch;
using orvaned::Scope;

// Names are compared letter for letter, so the case of the name counts, and the first match wins.
// A header that is missing comes back as "(none)", which keeps it apart from one sent with an
// empty value.
std::string header(const HttpResponse& r, const std::string& name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) {
            return v;
        }
    }
    return "(none)";
}

// Each row goes through find_route on the gateway's real table, so a change to a pattern there
// shows up here. No handler runs: the test looks at the match alone.
TEST(RouteTable, FindsEachRouteWithItsParameters) {
    struct Case {
        const char* method;
        const char* path;
        const char* pattern;  // of the route found
        // Just the parameters listed here are compared. One that the match holds beyond them goes
        // unnoticed, and an empty map checks none.
        std::map<std::string, std::string> params;
    };
    const Case cases[] = {
        {"GET", "/api/v1/state", "/api/v1/state", {}},
        {"GET", "/api/v1/state/", "/api/v1/state", {}},
        {"GET", "//api//v1///state//", "/api/v1/state", {}},
        {"GET", "/metrics", "/metrics", {}},
        {"GET", "/api/v1/openapi.json", "/api/v1/openapi.json", {}},
        {"GET", "/api/v1/whoami", "/api/v1/whoami", {}},
        {"GET", "/api/v1/events", "/api/v1/events", {}},
        {"GET", "/api/v1/stream", "/api/v1/stream", {}},
        {"POST", "/api/v1/estop", "/api/v1/estop", {}},
        {"POST", "/api/v1/cards/c1/relays/3", "/api/v1/cards/{card}/relays/{relay}", {{"card", "c1"}, {"relay", "3"}}},
        // A relay out of range still finds the route; its handler answers.
        {"POST", "/api/v1/cards/c1/relays/9", "/api/v1/cards/{card}/relays/{relay}", {{"card", "c1"}, {"relay", "9"}}},
        {"POST", "//api/v1/cards//c1/relays/", "/api/v1/cards/{card}/relays", {{"card", "c1"}}},
        // Names are taken as sent: no percent-decoding.
        {"POST", "/api/v1/cards/pump%20room/relays", "/api/v1/cards/{card}/relays", {{"card", "pump%20room"}}},
        {"POST", "/api/v1/ports/line%2Fa/estop", "/api/v1/ports/{port}/estop", {{"port", "line%2Fa"}}},
        {"POST", "/api/v1/ports/p1/rearm", "/api/v1/ports/{port}/rearm", {{"port", "p1"}}},
        {"POST", "/api/v1/ports/p1/command", "/api/v1/ports/{port}/command", {{"port", "p1"}}},
        // Schedules and scenes: the list, and one by its name.
        {"GET", "/api/v1/schedules", "/api/v1/schedules", {}},
        {"POST", "/api/v1/schedules/porch", "/api/v1/schedules/{name}", {{"name", "porch"}}},
        {"GET", "/api/v1/scenes/", "/api/v1/scenes", {}},
        {"POST", "/api/v1/scenes/movie%20night", "/api/v1/scenes/{name}", {{"name", "movie%20night"}}},
        // A word of the API is a card's name here, and that is all.
        {"POST", "/api/v1/cards/relays/relays", "/api/v1/cards/{card}/relays", {{"card", "relays"}}},
        // The page's files, as written only.
        {"GET", "/", "/", {}},
        {"GET", "/app.js", "/app.js", {}},
    };
    for (const Case& c : cases) {
        // Puts method and path into the message of a failure in this row, since all rows share the
        // same assertion lines.
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto found = orvaned::find_route(orvaned::api_routes(), c.method, c.path);
        const auto* match = std::get_if<RouteMatch>(&found);
        // The message is built when the assertion fails, and only then does the variant hold the
        // refusal that std::get reads. A failure here also ends the whole test, as the lines below
        // dereference the match.
        ASSERT_NE(match, nullptr) << std::get<HttpResponse>(found).body;
        EXPECT_EQ(match->route->pattern, c.pattern);
        EXPECT_EQ(match->route->method, c.method);
        for (const auto& [name, value] : c.params) {
            // The match is const here, so this lookup cannot add a missing name the way std::map's
            // operator[] would. A name that was not found reads as empty and fails the comparison.
            EXPECT_EQ(match->params[name], value) << name;
        }
    }
}

// The path decides first. One that fits no pattern is a 404 whatever the method, and one that fits
// under another method is a 405. GET /api/v1/scenes/evening fits /api/v1/scenes/{name}, which
// takes POST, so the answer is 405 with Allow set to POST.
TEST(RouteTable, RefusesWithNotFoundOrMethodNotAllowed) {
    struct Case {
        const char* method;
        const char* path;
        unsigned status;
        // Null in the 404 rows. The branch for 404 below must not read it, because a std::string
        // cannot be built from a null pointer.
        const char* allow;  // 405 only
    };
    const Case cases[] = {
        {"GET", "/api/v1/nothing", 404, nullptr},
        {"GET", "/api/v2/state", 404, nullptr},
        {"GET", "/api/v1", 404, nullptr},
        {"GET", "/api/v1/state/more", 404, nullptr},
        {"GET", "/API/v1/state", 404, nullptr},
        {"GET", "/%61pi/v1/state", 404, nullptr},
        {"POST", "/api/v1/cards/c1/relays/3/4", 404, nullptr},
        {"POST", "/api/v1/cards/c1", 404, nullptr},
        {"POST", "/api/v1/ports/p1/stop", 404, nullptr},
        {"GET", "*", 404, nullptr},
        {"GET", "", 404, nullptr},
        // The page's files match only as written.
        {"GET", "//", 404, nullptr},
        {"GET", "/app.js/", 404, nullptr},
        {"GET", "/index.html", 404, nullptr},
        {"POST", "/api/v1/state", 405, "GET"},
        {"POST", "/metrics/", 405, "GET"},
        {"DELETE", "/api/v1/stream", 405, "GET"},
        {"GET", "/api/v1/estop", 405, "POST"},
        {"GET", "/api/v1/cards/c1/relays/3", 405, "POST"},
        {"PUT", "/api/v1/ports/p1/command", 405, "POST"},
        {"POST", "/api/v1/scenes", 405, "GET"},
        {"GET", "/api/v1/scenes/evening", 405, "POST"},
        {"GET", "/api/v1/schedules/porch", 405, "POST"},
        {"POST", "/api/v1/schedules/porch/enabled", 404, nullptr},
        {"POST", "/", 405, "GET"},
        {"HEAD", "/style.css", 405, "GET"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto found = orvaned::find_route(orvaned::api_routes(), c.method, c.path);
        const auto* r = std::get_if<HttpResponse>(&found);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->status, c.status);
        // Both refusals carry a JSON body. Text that does not parse throws, and GoogleTest reports
        // that as a failure of the test.
        const auto body = nlohmann::json::parse(r->body);
        if (c.status == 404) {
            // The detail repeats the path as it was sent, before any slashes are dropped: the row
            // for two slashes expects "no such route: //".
            EXPECT_EQ(body["detail"], std::string("no such route: ") + c.path);
            EXPECT_EQ(header(*r, "Allow"), "(none)");
        } else {
            EXPECT_EQ(body["detail"], std::string("use ") + c.allow + " here");
            EXPECT_EQ(header(*r, "Allow"), c.allow);
        }
    }
}

// Routes are looked up by pattern alone, so a row speaks for the first route in the table with
// that pattern, whatever its method.
TEST(RouteTable, EachRouteAsksForItsAccess) {
    struct Case {
        const char* pattern;
        // Separate from the scope: whoami looks at the token yet asks for no scope, while the page
        // at "/" does neither.
        bool looks_at_token;
        Scope scope;
    };
    const Case cases[] = {
        {"/", false, Scope::none},
        {"/api/v1/openapi.json", false, Scope::none},
        {"/api/v1/whoami", true, Scope::none},
        {"/metrics", true, Scope::read},
        {"/api/v1/state", true, Scope::read},
        {"/api/v1/events", true, Scope::read},
        {"/api/v1/stream", true, Scope::read},
        {"/api/v1/estop", true, Scope::operate},
        {"/api/v1/cards/{card}/relays/{relay}", true, Scope::operate},
        {"/api/v1/cards/{card}/relays", true, Scope::operate},
        {"/api/v1/ports/{port}/estop", true, Scope::operate},
        {"/api/v1/ports/{port}/rearm", true, Scope::operate},
        {"/api/v1/ports/{port}/command", true, Scope::admin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        // Held in one local so that begin, end and the iterator found all belong to the same
        // range.
        const auto routes = orvaned::api_routes();
        const auto route = std::find_if(routes.begin(), routes.end(), [&](const Route& r) { return r.pattern == c.pattern; });
        ASSERT_NE(route, routes.end());
        EXPECT_EQ(route->access.looks_at_token, c.looks_at_token);
        EXPECT_EQ(route->access.scope, c.scope);
    }
    // Every file of the page is open to all: the page asks for the token.
    for (const Route& r : orvaned::api_routes()) {
        // Goes by the flag and not by a list of names, so a file added to the table as exact is
        // checked without a new row.
        if (r.exact) {
            EXPECT_FALSE(r.access.looks_at_token) << r.pattern;
        }
    }
}

// Uses a small table of its own, where two methods share a pattern. DELETE /x/1 fits the first two
// rows, and their methods are named in table order. The row for /y does not fit, so its POST adds
// nothing.
TEST(RouteTable, AllowNamesEveryMethodOfThePath) {
    const Route routes[] = {
        {"GET", "/x/{id}", orvaned::anyone, nullptr},
        {"POST", "/x/{id}", orvaned::anyone, nullptr},
        {"POST", "/y", orvaned::anyone, nullptr},
    };
    const auto found = orvaned::find_route(routes, "DELETE", "/x/1");
    const auto& r = std::get<HttpResponse>(found);
    EXPECT_EQ(r.status, 405u);
    // The header joins the methods with a comma, and the sentence in the body joins the same ones
    // with "or".
    EXPECT_EQ(header(r, "Allow"), "GET, POST");
    EXPECT_EQ(nlohmann::json::parse(r.body)["detail"], "use GET or POST here");
    // The first route whose method and pattern fit.
    const auto post = orvaned::find_route(routes, "POST", "/x/7");
    // The match points into the table that was passed in and holds no copy of the route, so the
    // table has to outlive the match.
    EXPECT_EQ(std::get<RouteMatch>(post).route, &routes[1]);
    EXPECT_EQ(std::get<RouteMatch>(post).params["id"], "7");
    // Asking for a parameter the pattern does not have gives an empty string and no error.
    EXPECT_EQ(std::get<RouteMatch>(post).params["other"], "");
}

}  // namespace
