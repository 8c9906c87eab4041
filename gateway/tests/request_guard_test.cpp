// Which requests are answered at all: the host and target a request names,
// the names the gateway answers to, cross-origin requests that would act,
// JSON bodies with a key given twice, and the hosts key of the configuration.
#include "config/config.hpp"
#include "http/json_body.hpp"
#include "http/request_guard.hpp"
#include "http/request_target.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvaned::HttpRequest;
using orvaned::RequestGuard;
using orvaned::RequestTarget;

// Checks only how a request is read, not whether its host is one the gateway answers to. Foreign
// names are therefore accepted here, and RequestGuard decides on them.
TEST(RequestTarget, ReadsHostAndTargetInEachForm) {
    struct Case {
        const char* target;
        // One entry for each Host header: empty when there is none, two when it is repeated.
        std::vector<std::string_view> hosts;
        bool http11;
        const char* host;        // expected; nullptr: refused
        const char* path;
    };
    // An absolute target without a path gets "/", also in front of a query, so "?a=b" becomes
    // "/?a=b". The scheme may be in capitals. A missing Host is accepted only for HTTP/1.0, while
    // a repeated one is refused there too, even with equal values. User names, fragments, schemes
    // other than http and https, and ports that are not numbers are refused.
    const Case cases[] = {
        {"/api/v1/state?x=1", {"127.0.0.1:8425"}, true, "127.0.0.1:8425", "/api/v1/state?x=1"},
        {"/", {"[::1]:8425"}, true, "[::1]:8425", "/"},
        {"/", {}, false, "", "/"},                   // HTTP/1.0 may name no host
        {"*", {"localhost"}, true, "localhost", "*"},  // OPTIONS *
        // Absolute-form: its authority counts, not Host.
        {"http://127.0.0.1:8425/api/v1/state?tail=1", {"evil.example"}, true, "127.0.0.1:8425", "/api/v1/state?tail=1"},
        {"HTTPS://[::1]:9/x", {"h"}, true, "[::1]:9", "/x"},
        {"http://localhost", {"h"}, true, "localhost", "/"},
        {"http://localhost?a=b", {"h"}, true, "localhost", "/?a=b"},
        {"http://evil.example/", {"127.0.0.1"}, true, "evil.example", "/"},
        // Refused.
        {"/", {}, true, nullptr, nullptr},
        {"/", {""}, true, nullptr, nullptr},
        {"/", {"127.0.0.1", "evil.example"}, true, nullptr, nullptr},
        {"/", {"127.0.0.1", "127.0.0.1"}, false, nullptr, nullptr},
        {"/", {"127.0.0.1:x"}, true, nullptr, nullptr},
        {"/", {"user@127.0.0.1"}, true, nullptr, nullptr},
        {"/", {"127.0.0.1/x"}, true, nullptr, nullptr},
        {"/", {"a b"}, true, nullptr, nullptr},
        {"http://user@127.0.0.1/", {"h"}, true, nullptr, nullptr},
        {"http://127.0.0.1/#f", {"h"}, true, nullptr, nullptr},
        {"ftp://127.0.0.1/", {"h"}, true, nullptr, nullptr},
        {"http:///x", {"h"}, true, nullptr, nullptr},
        {"api/v1/state", {"h"}, true, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const auto got = orvaned::read_request_target(c.target, c.hosts, c.http11);
        // A refusal comes back as a string and an accepted request as a RequestTarget, so the
        // variant's type alone tells them apart.
        if (c.host == nullptr) {
            EXPECT_TRUE(std::holds_alternative<std::string>(got)) << c.target;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<RequestTarget>(got)) << c.target << ": " << std::get<std::string>(got);
        EXPECT_EQ(std::get<RequestTarget>(got).host, c.host) << c.target;
        EXPECT_EQ(std::get<RequestTarget>(got).target, c.path) << c.target;
    }
}

// Entries in the configuration are bare names: no port, scheme, path or user. An IPv6 address
// needs its brackets, and the same address without them is rejected.
TEST(RequestTarget, HostNamesForTheConfiguration) {
    for (const char* ok : {"gw.lan", "GW.lan", "192.168.1.5", "[fd00::5]", "localhost"}) {
        EXPECT_TRUE(orvaned::is_host_name(ok)) << ok;
    }
    for (const char* bad : {"", "gw.lan:8425", "gw.lan:", "http://gw.lan", "gw.lan/", "fd00::5", "a b", "u@gw.lan"}) {
        EXPECT_FALSE(orvaned::is_host_name(bad)) << bad;
    }
}

// An empty origin or site stands for a request that does not carry that header, as from a client
// that is not a browser.
HttpRequest request(std::string method, std::string host, std::string origin = "", std::string site = "") {
    HttpRequest r;
    r.method = std::move(method);
    r.target = "/api/v1/estop";
    r.host = std::move(host);
    r.origin = std::move(origin);
    r.sec_fetch_site = std::move(site);
    return r;
}

// The status of the refusal, 0 when the request may go on.
unsigned status(const RequestGuard& guard, const HttpRequest& r) {
    // No refusal becomes 0, which is no HTTP status and so cannot be mistaken for one in the
    // tables.
    const auto refused = guard.refusal(r);
    return refused ? refused->status : 0;
}

TEST(RequestGuard, AnswersOnlyToItsNames) {
    // The guard takes the configured hosts, whether tokens are in use, and the allowed origins. No
    // list and an empty optional are the same thing here: without tokens only loopback names are
    // then answered, with tokens any name is. Once a list is given it decides in both modes, with
    // loopback names always added.
    const RequestGuard loopback_only(std::nullopt, false, {});
    const RequestGuard listed(std::vector<std::string>{"GW.lan", "[fd00::5]"}, false, {});
    const RequestGuard tokens_any(std::nullopt, true, {});
    const RequestGuard tokens_listed(std::vector<std::string>{"gw.lan"}, true, {});
    struct Case {
        const char* host;
        unsigned loopback_only, listed, tokens_any, tokens_listed;
    };
    // Names are compared without regard to case or port, and as a whole, so a longer name that
    // merely begins with "localhost" is refused. The whole 127 block counts as loopback, and the
    // address just past it does not. The bracketed address passes for `listed` but gets 421 from
    // `tokens_listed`, whose list holds only "gw.lan".
    const Case cases[] = {
        {"localhost", 0, 0, 0, 0},
        {"LOCALHOST:8425", 0, 0, 0, 0},
        {"127.0.0.1:8425", 0, 0, 0, 0},
        {"127.255.0.9", 0, 0, 0, 0},
        {"[::1]:8425", 0, 0, 0, 0},
        {"", 0, 0, 0, 0},  // HTTP/1.0 without Host
        {"gw.lan:8425", 421, 0, 0, 0},
        {"[fd00::5]", 421, 0, 0, 421},
        {"evil.example:8425", 421, 421, 0, 421},
        {"localhost.evil.example", 421, 421, 0, 421},
        {"127.0.0.1.evil.example", 421, 421, 0, 421},
        {"128.0.0.1", 421, 421, 0, 421},
        {"[::2]", 421, 421, 0, 421},
    };
    for (const auto& c : cases) {
        // The name check applies to reading as well as acting, unlike the cross-origin check,
        // which lets GET through.
        for (const char* method : {"GET", "POST"}) {
            const auto r = request(method, c.host);
            EXPECT_EQ(status(loopback_only, r), c.loopback_only) << c.host;
            EXPECT_EQ(status(listed, r), c.listed) << c.host;
            EXPECT_EQ(status(tokens_any, r), c.tokens_any) << c.host;
            EXPECT_EQ(status(tokens_listed, r), c.tokens_listed) << c.host;
        }
    }
    const auto refused = loopback_only.refusal(request("GET", "evil.example:8425"));
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->body.find("\"misdirected\""), std::string::npos);
    // The advice names the host without its port, which is the form the hosts key accepts.
    EXPECT_NE(refused->body.find("add evil.example to hosts"), std::string::npos) << refused->body;
}

// Only requests that would act are held back: POST, PUT and DELETE can be refused, while GET, HEAD
// and OPTIONS pass even when marked cross-site.
TEST(RequestGuard, RefusesWhatAnotherSiteWouldHaveActOn) {
    const RequestGuard guard(std::nullopt, false, {"https://panel.example"});
    const std::string own = "http://127.0.0.1:8425";
    struct Case {
        const char* method;
        std::string origin;
        const char* site;
        unsigned status;
    };
    // When the browser states the site, that decides: "same-origin" and "none" pass whatever the
    // origin says, and "cross-site" fails even with the gateway's own origin. Without it the
    // origin's host and port must equal the request's Host, so port 8426 against 8425 is refused,
    // and so is "localhost" against the numeric address. The scheme is not compared. An origin on
    // the allowed list passes in either case.
    const Case cases[] = {
        {"POST", "", "", 0},  // not a browser
        {"POST", own, "", 0},
        {"POST", "https://127.0.0.1:8425", "", 0},
        {"POST", "https://panel.example", "", 0},
        {"POST", "https://elsewhere.example", "", 403},
        {"POST", "http://127.0.0.1:8426", "", 403},
        {"POST", "http://localhost:8425", "", 403},
        {"POST", "null", "", 403},
        {"POST", "", "same-origin", 0},
        {"POST", "", "none", 0},
        {"POST", "https://elsewhere.example", "same-origin", 0},
        {"POST", "https://elsewhere.example", "cross-site", 403},
        {"POST", "http://127.0.0.1:8426", "same-site", 403},
        {"POST", "", "cross-site", 403},
        {"POST", own, "cross-site", 403},  // the browser's word counts
        {"POST", "https://panel.example", "cross-site", 0},
        {"PUT", "https://elsewhere.example", "cross-site", 403},
        {"DELETE", "https://elsewhere.example", "", 403},
        {"GET", "https://elsewhere.example", "cross-site", 0},
        {"HEAD", "null", "cross-site", 0},
        {"OPTIONS", "https://elsewhere.example", "cross-site", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status(guard, request(c.method, "127.0.0.1:8425", c.origin, c.site)), c.status)
            << c.method << " " << c.origin << " " << c.site;
    }
    // The body has to name the refused origin, so that whoever reads it can tell which page sent
    // the request.
    const auto refused = guard.refusal(request("POST", "127.0.0.1:8425", "https://elsewhere.example", "cross-site"));
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->body.find("\"cross-origin\""), std::string::npos);
    EXPECT_NE(refused->body.find("https://elsewhere.example"), std::string::npos);
    EXPECT_NE(refused->body.find("own page"), std::string::npos);
}

// Parsers commonly keep just one of two equal keys without an error, so a body could switch a
// relay differently from what its first half says. Such a body is refused as a whole.
TEST(JsonBody, RefusesAKeyGivenTwice) {
    struct Case {
        const char* body;
        const char* twice;  // nullptr: accepted
    };
    // Keys are counted for each object separately: "x" in two sibling objects is fine, but "1"
    // twice inside "relays" is not. In the "wait" case a nested object and another key lie between
    // the two, so the check has to remember all keys of the outer object.
    const Case cases[] = {
        {R"({"state":"on"})", nullptr},
        {R"({"relays":{"1":"on","2":"off"},"wait":false})", nullptr},
        {R"({"a":{"x":1},"b":{"x":2}})", nullptr},  // the same key in two objects
        {R"([{"x":1},{"x":2}])", nullptr},
        {"{\"state\":\"=\",\"state\":\"on\"}\r\n", "state"},  // a text/plain form's body
        {R"({"relays":{"1":"on","1":"off"}})", "1"},
        {R"({"a":{"x":1},"wait":true,"b":2,"wait":false})", "wait"},
        {R"({"":1,"":2})", ""},
    };
    for (const auto& c : cases) {
        const auto got = orvaned::parse_json_body(c.body);
        if (c.twice == nullptr) {
            EXPECT_TRUE(std::holds_alternative<nlohmann::json>(got)) << c.body;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.body;
        // Builds the expected wording, for example "state" in quotes followed by "is given twice",
        // so the message must name the right key.
        std::string says = "\"";
        says.append(c.twice).append("\" is given twice");
        EXPECT_NE(std::get<std::string>(got).find(says), std::string::npos) << std::get<std::string>(got);
    }
    // Text that cannot be parsed gets its own fixed message, distinct from the one for a repeated
    // key.
    EXPECT_EQ(std::get<std::string>(orvaned::parse_json_body("{")), "the body is not valid JSON");
}

TEST(ConfigHosts, ReadAndChecked) {
    // Starts with a newline so that it can follow the hosts line directly. The hosts key must come
    // before this table header, because TOML would otherwise read it as a key of ports.bench.
    const std::string ports = "\n[ports.bench]\npath = \"/dev/ttyUSB0\"\n";
    auto read = orvaned::parse_config("hosts = [\"gw.lan\", \"[fd00::5]\"]" + ports, "gw.toml");
    ASSERT_TRUE(std::holds_alternative<orvaned::Config>(read)) << std::get<orvaned::ConfigError>(read).message();
    EXPECT_EQ(std::get<orvaned::Config>(read).hosts, (std::vector<std::string>{"gw.lan", "[fd00::5]"}));
    read = orvaned::parse_config(ports, "gw.toml");
    // A missing key leaves the optional empty instead of giving an empty list. RequestGuard takes
    // the same kind of optional and treats a missing list differently from one that is given.
    EXPECT_FALSE(std::get<orvaned::Config>(read).hosts);
    // A string in place of the array, an entry with a port, one with a scheme, and one that is not
    // a string.
    for (const char* bad : {"hosts = \"gw.lan\"", "hosts = [\"gw.lan:8425\"]", "hosts = [\"http://gw.lan\"]",
                            "hosts = [1]"}) {
        read = orvaned::parse_config(bad + ports, "gw.toml");
        ASSERT_TRUE(std::holds_alternative<orvaned::ConfigError>(read)) << bad;
        // The hosts key stands on the first line of the text, so the error must point there and
        // not at the ports table below it.
        EXPECT_EQ(std::get<orvaned::ConfigError>(read).line, 1) << bad;
        EXPECT_NE(std::get<orvaned::ConfigError>(read).reason.find("hosts"), std::string::npos) << bad;
    }
}

}  // namespace
