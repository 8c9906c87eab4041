// Who a request's token makes the caller, for each kind of route: a bearer
// header or the page's WebSocket subprotocol, and the 401 and 403 answers.
#include "http/authenticate.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

namespace {

using orvaned::Access;
using orvaned::Caller;
using orvaned::HttpRequest;
using orvaned::HttpResponse;
using orvaned::Scope;

// One secret for each of two scopes, so that a known token can still be too weak for a route. The
// result is an optional because authenticate() also accepts having no tokens, the case of the last
// test.
std::optional<orvaned::Tokens> two_tokens() {
    return orvaned::Tokens({
        {"viewer", Scope::read, "viewer-secret-0123456789"},
        {"panel", Scope::operate, "panel-secret-0123456789"},
    });
}

// "orvane.bearer." and the secret's bytes in hex.
std::string bearer_protocol(std::string_view secret) {
    std::string p = "orvane.bearer.";
    for (const char ch : secret) {
        // A plain char may be negative for bytes from 0x80 up, and the shift would then index
        // before the array. The letter v, 0x76, splits into 7 and 6 and adds "76".
        const auto c = static_cast<unsigned char>(ch);
        constexpr char digits[] = "0123456789abcdef";
        p += digits[c >> 4];
        p += digits[c & 15];
    }
    return p;
}

TEST(Authenticate, NamesTheCallerOrRefusesThem) {
    // The status decides how a row is read: with 0, name and scope are the caller's; otherwise
    // name is the refusal's detail and scope is not looked at.
    struct Case {
        const char* what;
        Access access;
        std::string authorization;
        std::vector<std::string> protocols;  // a WebSocket when not empty
        unsigned status;                     // 0: passes
        const char* name;                    // the caller, or the detail of the refusal
        Scope scope;
    };
    // Neighbouring rows change little, to pin one rule each. The same wrong token is refused where
    // a token is optional, yet ignored where anyone may call. A subprotocol that is not hex counts
    // as no token sent, so its detail asks for the header instead of calling the token invalid.
    const Case cases[] = {
        {"bearer", orvaned::token_with(Scope::read), "Bearer viewer-secret-0123456789", {}, 0, "viewer", Scope::read},
        {"scheme in any case", orvaned::token_with(Scope::operate), "bEARER   panel-secret-0123456789", {}, 0, "panel",
         Scope::operate},
        {"page's subprotocol", orvaned::token_with(Scope::read), "",
         {"orvane", bearer_protocol("viewer-secret-0123456789")}, 0, "viewer", Scope::read},
        {"no token", orvaned::token_with(Scope::read), "", {}, 401, "send Authorization: Bearer TOKEN", Scope::none},
        {"only the plain subprotocol", orvaned::token_with(Scope::read), "", {"orvane"}, 401,
         "send Authorization: Bearer TOKEN", Scope::none},
        {"wrong token", orvaned::token_with(Scope::read), "Bearer not-a-token-at-all", {}, 401, "the token is not valid",
         Scope::none},
        {"other scheme", orvaned::token_with(Scope::read), "Basic dmlld2VyOng=", {}, 401, "the token is not valid",
         Scope::none},
        {"subprotocol not hex", orvaned::token_with(Scope::read), "", {"orvane.bearer.zz"}, 401,
         "send Authorization: Bearer TOKEN", Scope::none},
        {"scope too small", orvaned::token_with(Scope::operate), "Bearer viewer-secret-0123456789", {}, 403,
         "this needs the operate scope; viewer has read", Scope::none},
        // whoami: nobody without a token, but a wrong one is refused.
        {"optional, left out", orvaned::token_if_given, "", {}, 0, "anonymous", Scope::none},
        {"optional, given", orvaned::token_if_given, "Bearer panel-secret-0123456789", {}, 0, "panel", Scope::operate},
        {"optional, wrong", orvaned::token_if_given, "Bearer wrong", {}, 401, "the token is not valid", Scope::none},
        // The page and the API's description look at no token at all.
        {"open, wrong token", orvaned::anyone, "Bearer wrong", {}, 0, "anonymous", Scope::admin},
    };
    const auto tokens = two_tokens();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest req;
        req.authorization = c.authorization;
        // Rows without subprotocols stay ordinary requests, so the header rows are tried outside a
        // WebSocket.
        req.websocket = !c.protocols.empty();
        req.websocket_protocols = c.protocols;
        const auto who = orvaned::authenticate(req, c.access, tokens);
        if (c.status == 0) {
            const auto* caller = std::get_if<Caller>(&who);
            // The text after << is evaluated only when the assertion fails, so std::get does not
            // throw for a caller that passed.
            ASSERT_NE(caller, nullptr) << std::get<HttpResponse>(who).body;
            EXPECT_EQ(caller->name, c.name);
            EXPECT_EQ(caller->scope, c.scope);
            continue;
        }
        const auto* r = std::get_if<HttpResponse>(&who);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(nlohmann::json::parse(r->body)["detail"], c.name);
        const bool challenge = std::find(r->headers.begin(), r->headers.end(),
                                         std::pair<std::string, std::string>{"WWW-Authenticate", "Bearer"}) !=
                               r->headers.end();
        // Checked both ways: a 401 must carry the challenge, and the 403 must not.
        EXPECT_EQ(challenge, c.status == 401);
    }
}

TEST(Authenticate, WithoutTokensEveryCallerMayDoEverything) {
    HttpRequest req;
    req.authorization = "Bearer anything";
    // Having no tokens set up differs from having some that do not match: even the route that
    // needs the admin scope lets the caller through, and the unknown token in the header is not
    // refused.
    for (const Access access : {orvaned::anyone, orvaned::token_if_given, orvaned::token_with(Scope::admin)}) {
        const auto who = orvaned::authenticate(req, access, std::nullopt);
        ASSERT_TRUE(std::holds_alternative<Caller>(who));
        EXPECT_EQ(std::get<Caller>(who).name, "anonymous");
        EXPECT_EQ(std::get<Caller>(who).scope, Scope::admin);
    }
}

}  // namespace
