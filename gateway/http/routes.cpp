#include "http/routes.hpp"

#include "core/concat.hpp"
#include "http/http_face.hpp"
#include "http/json_body.hpp"
#include "http/openapi.hpp"
#include "http/request_guard.hpp"
#include "http/web_files.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <map>

namespace orvaned {

using json = nlohmann::json;

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        if (path.front() == '/') {
            path.remove_prefix(1);
            continue;
        }
        const auto slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash);
    }
    return parts;
}

// A whole decimal number in [lo, hi], or nothing.
std::optional<long long> number_in(std::string_view s, long long lo, long long hi) {
    long long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty() || v < lo || v > hi) {
        return std::nullopt;
    }
    return v;
}

// The value of `key` in a query string "a=1&b=2", or nothing.
std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == key) {
            return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        }
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    }
    return std::nullopt;
}

HttpResponse bad_value(const std::string& detail) { return json_error(400, "bad value", detail); }

// The body as a JSON object whose keys are all among `allowed`.
std::variant<json, HttpResponse> read_body(const std::string& body, std::initializer_list<std::string_view> allowed) {
    auto parsed = parse_json_body(body);
    if (const auto* why = std::get_if<std::string>(&parsed)) {
        return json_error(400, "bad json", *why);
    }
    json j = std::move(std::get<json>(parsed));
    if (!j.is_object()) {
        return json_error(400, "bad json", "the body must be a JSON object");
    }
    for (const auto& [key, value] : j.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            std::string known;
            for (const auto a : allowed) {
                known += known.empty() ? "" : ", ";
                known += a;
            }
            return bad_value(concat({"unknown field \"", key, "\"; the fields are ", known}));
        }
    }
    return j;
}

// "wait": true (the default) or false.
std::variant<bool, HttpResponse> read_wait(const json& j) {
    if (!j.contains("wait")) {
        return true;
    }
    if (!j["wait"].is_boolean()) {
        return bad_value("wait must be true or false");
    }
    return j["wait"].get<bool>();
}

std::optional<RelayAction> action_from(const json& v) {
    if (!v.is_string()) {
        return std::nullopt;
    }
    const auto& s = v.get_ref<const std::string&>();
    if (s == "on") {
        return RelayAction::on;
    }
    if (s == "off") {
        return RelayAction::off;
    }
    if (s == "toggle") {
        return RelayAction::toggle;
    }
    return std::nullopt;
}

// A byte field of a raw command: an integer 0 to 255.
std::optional<std::uint8_t> byte_field(const json& j, const char* name) {
    if (!j.contains(name) || !j[name].is_number_integer()) {
        return std::nullopt;
    }
    const auto v = j[name].get<long long>();
    if (v < 0 || v > 255) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(v);
}

// The page's own files: scripts and styles from the gateway only, no inline
// script, nothing framed; the server's Cache-Control: no-store means a new
// gateway never runs with an old page.
HttpResponse web_file(const WebFile& file) {
    HttpResponse r;
    r.content_type = std::string(file.content_type);
    r.body = std::string(file.body);
    r.headers = {{"Content-Security-Policy",
                  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
                  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Referrer-Policy", "no-referrer"}};
    return r;
}

// A browser cannot set Authorization on a WebSocket, so the page offers two
// subprotocols: "orvane" and "orvane.bearer.HEX", the secret's bytes in hex
// (a protocol must be a plain token). A header stays out of access logs, as a
// query string would not. The answer names only "orvane".
constexpr std::string_view stream_protocol = "orvane";
constexpr std::string_view bearer_protocol = "orvane.bearer.";

std::optional<std::string> secret_from_protocols(const std::vector<std::string>& protocols) {
    for (const std::string_view p : protocols) {
        if (p.substr(0, bearer_protocol.size()) != bearer_protocol) {
            continue;
        }
        const std::string_view hex = p.substr(bearer_protocol.size());
        if (hex.empty() || hex.size() % 2 != 0) {
            return std::nullopt;
        }
        std::string secret;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            unsigned char byte = 0;
            const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
            if (ec != std::errc{} || end != hex.data() + i + 2) {
                return std::nullopt;
            }
            secret.push_back(static_cast<char>(byte));
        }
        return secret;
    }
    return std::nullopt;
}

// The secret of "Authorization: Bearer SECRET"; the scheme's name is
// matched in any case (RFC 9110, 11.1).
std::optional<std::string_view> bearer_secret(std::string_view authorization) {
    constexpr std::string_view scheme = "bearer ";
    if (!boost::algorithm::istarts_with(authorization, scheme)) {
        return std::nullopt;
    }
    const auto secret = authorization.find_first_not_of(' ', scheme.size());
    return secret == std::string_view::npos ? std::string_view{} : authorization.substr(secret);
}

struct Route {
    const char* method;
    Scope scope;
};

constexpr std::string_view token_withdrawn = "the token was withdrawn";

}  // namespace

void Routes::tokens_changed() {
    std::erase_if(streams_, [this](const auto& s) {
        const auto peer = s.first.lock();
        if (peer && tokens_ && tokens_->find(s.second) == nullptr) {
            peer->close_for_policy(std::string(token_withdrawn));
            return true;
        }
        return peer == nullptr;
    });
}

void Routes::handle(const HttpRequest& req, HttpRespond respond) {
    const std::string_view target = req.target;
    const auto question = target.find('?');
    const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
    const auto path = split_path(target.substr(0, question));

    for (const WebFile& file : web_files()) {
        if (file.path == target.substr(0, question)) {
            if (req.method != "GET") {
                HttpResponse r = json_error(405, "method not allowed", "use GET here");
                r.headers.emplace_back("Allow", "GET");
                return respond(std::move(r));
            }
            return respond(web_file(file));
        }
    }

    // Which route, and the scope it needs.
    enum class Kind { openapi, metrics, whoami, state, events, stream, relay, relays, port_estop, port_rearm, estop_all, raw, none };
    Kind kind = Kind::none;
    Route route{"GET", Scope::read};
    const bool api = path.size() >= 3 && path[0] == "api" && path[1] == "v1";
    if (api && path.size() == 3 && path[2] == "openapi.json") {
        kind = Kind::openapi;
        route = {"GET", Scope::none};
    } else if (path.size() == 1 && path[0] == "metrics") {
        kind = Kind::metrics;
    } else if (api && path.size() == 3 && path[2] == "whoami") {
        kind = Kind::whoami;
        route = {"GET", Scope::none};
    } else if (api && path.size() == 3 && path[2] == "state") {
        kind = Kind::state;
    } else if (api && path.size() == 3 && path[2] == "events") {
        kind = Kind::events;
    } else if (api && path.size() == 3 && path[2] == "stream") {
        kind = Kind::stream;
    } else if (api && path.size() == 3 && path[2] == "estop") {
        kind = Kind::estop_all;
        route = {"POST", Scope::operate};
    } else if (api && path.size() == 6 && path[2] == "cards" && path[4] == "relays") {
        kind = Kind::relay;
        route = {"POST", Scope::operate};
    } else if (api && path.size() == 5 && path[2] == "cards" && path[4] == "relays") {
        kind = Kind::relays;
        route = {"POST", Scope::operate};
    } else if (api && path.size() == 5 && path[2] == "ports" &&
               (path[4] == "estop" || path[4] == "rearm" || path[4] == "command")) {
        kind = path[4] == "estop" ? Kind::port_estop : path[4] == "rearm" ? Kind::port_rearm : Kind::raw;
        route = {"POST", kind == Kind::raw ? Scope::admin : Scope::operate};
    }
    if (kind == Kind::none) {
        return respond(json_error(404, "not found", "no such route: " + std::string(target.substr(0, question))));
    }
    if (req.method != route.method) {
        HttpResponse r = json_error(405, "method not allowed", "use " + std::string(route.method) + " here");
        r.headers.emplace_back("Allow", route.method);
        return respond(std::move(r));
    }

    // Who is asking. /whoami needs no token, so that a page can learn
    // whether it must ask for one, but refuses a wrong one.
    std::string who = "anonymous";
    Scope scope = Scope::admin;
    std::string secret;
    const bool credentials = !req.authorization.empty() || (req.websocket && !req.websocket_protocols.empty());
    if (tokens_ && kind == Kind::whoami && !credentials) {
        scope = Scope::none;
    } else if (tokens_ && (route.scope != Scope::none || kind == Kind::whoami)) {
        const std::string_view auth = req.authorization;
        const auto from_protocol = auth.empty() && req.websocket ? secret_from_protocols(req.websocket_protocols)
                                                                 : std::nullopt;
        const auto from_header = bearer_secret(auth);
        const Token* token = from_protocol ? tokens_->find(*from_protocol)
                             : from_header ? tokens_->find(*from_header)
                                           : nullptr;
        if (token == nullptr) {
            HttpResponse r = json_error(401, "unauthorized",
                                        auth.empty() && !from_protocol ? "send Authorization: Bearer TOKEN"
                                                                       : "the token is not valid");
            r.headers.emplace_back("WWW-Authenticate", "Bearer");
            return respond(std::move(r));
        }
        if (token->scope < route.scope) {
            return respond(json_error(403, "forbidden", "this needs the " + std::string(scope_name(route.scope)) +
                                                            " scope; " + token->name + " has " +
                                                            scope_name(token->scope)));
        }
        who = token->name;
        scope = token->scope;
        secret = token->secret;
    }

    switch (kind) {
    case Kind::openapi: {
        HttpResponse r;
        r.body = std::string(openapi_document());
        return respond(std::move(r));
    }
    case Kind::metrics:
        return respond(gateway_.metrics());
    case Kind::whoami: {
        HttpResponse r;
        r.body = json{{"name", scope == Scope::none ? json(nullptr) : json(who)},
                      {"scope", scope_name(scope)},
                      {"tokens", tokens_.has_value()}}
                     .dump();
        return respond(std::move(r));
    }
    case Kind::state:
        return respond(gateway_.state());
    case Kind::stream: {
        if (!req.websocket) {
            HttpResponse r = json_error(426, "upgrade required", "the stream is a WebSocket");
            r.headers.emplace_back("Upgrade", "websocket");
            return respond(std::move(r));
        }
        // A browser says which page opened the socket: the gateway's own
        // pages and the configured ones only, so that another site cannot
        // use a visitor's access.
        if (!req.origin.empty() && !origin_allowed(req.origin, req.host, origins_)) {
            return respond(json_error(403, "forbidden", "origin " + req.origin + " may not open the stream"));
        }
        HttpResponse r;
        const auto& offered = req.websocket_protocols;
        if (std::find(offered.begin(), offered.end(), stream_protocol) != offered.end()) {
            r.headers.emplace_back("Sec-WebSocket-Protocol", stream_protocol);
        }
        r.accept_stream = [this, secret = std::move(secret)](const std::shared_ptr<WebSocketPeer>& peer) {
            // The tokens may have been re-read during the handshake.
            if (tokens_ && tokens_->find(secret) == nullptr) {
                return peer->close_for_policy(std::string(token_withdrawn));
            }
            if (tokens_) {
                std::erase_if(streams_, [](const auto& s) { return s.first.expired(); });
                streams_.emplace_back(peer, secret);
            }
            gateway_.subscribe(peer);
        };
        return respond(std::move(r));
    }
    case Kind::events: {
        long long after = 0;
        long long limit = 100;
        if (const auto t = query_value(query, "tail")) {
            const auto v = number_in(*t, 1, 1000);
            if (!v || query_value(query, "after")) {
                return respond(bad_value("tail must be 1 to 1000, without after"));
            }
            return gateway_.newest_events(static_cast<int>(*v), std::move(respond));
        }
        if (const auto a = query_value(query, "after")) {
            const auto v = number_in(*a, 0, std::numeric_limits<std::int64_t>::max());
            if (!v) {
                return respond(bad_value("after must be an event id, 0 or more"));
            }
            after = *v;
        }
        if (const auto l = query_value(query, "limit")) {
            const auto v = number_in(*l, 1, 1000);
            if (!v) {
                return respond(bad_value("limit must be 1 to 1000"));
            }
            limit = *v;
        }
        return gateway_.events(after, static_cast<int>(limit), std::move(respond));
    }
    case Kind::estop_all:
        return gateway_.emergency_stop_all(who, std::move(respond));
    case Kind::port_estop:
    case Kind::port_rearm:
    case Kind::raw: {
        const int port = gateway_.find_port(path[3]);
        if (port < 0) {
            return respond(json_error(404, "not found", "no port named \"" + std::string(path[3]) + "\""));
        }
        if (kind == Kind::port_estop) {
            return gateway_.emergency_stop(who, port, std::move(respond));
        }
        if (kind == Kind::port_rearm) {
            return gateway_.rearm(who, port, respond);
        }
        auto body = read_body(req.body, {"address", "command", "parameter", "wait"});
        if (auto* err = std::get_if<HttpResponse>(&body)) {
            return respond(std::move(*err));
        }
        const json& j = std::get<json>(body);
        std::uint8_t bytes[3] = {};
        const char* names[3] = {"address", "command", "parameter"};
        for (std::size_t i = 0; i < 3; ++i) {
            const auto v = byte_field(j, names[i]);
            if (!v) {
                return respond(bad_value(std::string(names[i]) + " must be an integer from 0 to 255"));
            }
            bytes[i] = *v;
        }
        const auto wait = read_wait(j);
        if (const auto* err = std::get_if<HttpResponse>(&wait)) {
            return respond(*err);
        }
        return gateway_.raw_command(who, port, raw_request(bytes[0], bytes[1], bytes[2]), std::get<bool>(wait),
                                    std::move(respond));
    }
    case Kind::relay:
    case Kind::relays: {
        const int card = gateway_.find_card(path[3]);
        if (card < 0) {
            return respond(json_error(404, "not found", "no card named \"" + std::string(path[3]) + "\""));
        }
        std::vector<RelayEffect> changes;
        auto body = kind == Kind::relay ? read_body(req.body, {"state", "pulse_ms", "wait"})
                                        : read_body(req.body, {"state", "relays", "wait"});
        if (auto* err = std::get_if<HttpResponse>(&body)) {
            return respond(std::move(*err));
        }
        const json& j = std::get<json>(body);
        if (kind == Kind::relay) {
            const auto relay = number_in(path[5], 1, relays_per_card);
            if (!relay) {
                return respond(json_error(404, "not found",
                                          "no relay " + std::string(path[5]) + "; relays are 1 to 8"));
            }
            const auto wait = read_wait(j);
            if (const auto* err = std::get_if<HttpResponse>(&wait)) {
                return respond(*err);
            }
            if (j.contains("pulse_ms")) {
                constexpr long long longest = 24LL * 3600 * 1000;
                if (j.contains("state") || !j["pulse_ms"].is_number_integer() ||
                    j["pulse_ms"].get<long long>() < 1 || j["pulse_ms"].get<long long>() > longest) {
                    return respond(bad_value("pulse_ms must be an integer from 1 to 86400000 (a day), without state"));
                }
                return gateway_.pulse(who, card, static_cast<int>(*relay), j["pulse_ms"].get<long long>(),
                                      std::get<bool>(wait), std::move(respond));
            }
            const auto action = j.contains("state") ? action_from(j["state"]) : std::nullopt;
            if (!action) {
                return respond(bad_value("state must be \"on\", \"off\" or \"toggle\""));
            }
            changes.push_back({static_cast<int>(*relay), *action});
        } else if (j.contains("state") == j.contains("relays")) {
            return respond(bad_value("give either state (\"off\": every relay) or relays ({\"1\": \"on\", ...})"));
        } else if (j.contains("state")) {
            if (action_from(j["state"]) != RelayAction::off) {
                return respond(bad_value("state for a whole card can only be \"off\""));
            }
            for (int r = 1; r <= relays_per_card; ++r) {
                changes.push_back({r, RelayAction::off});
            }
        } else {
            if (!j["relays"].is_object() || j["relays"].empty()) {
                return respond(bad_value("relays must be an object like {\"1\": \"on\", \"3\": \"off\"}"));
            }
            // Sorted by relay number, so the order on the line does not hang
            // on the order of keys in the body.
            std::map<long long, RelayAction> sorted;
            for (const auto& [key, value] : j["relays"].items()) {
                const auto relay = number_in(key, 1, relays_per_card);
                if (!relay) {
                    return respond(bad_value("relays: \"" + key + "\" is not a relay; relays are 1 to 8"));
                }
                const auto action = action_from(value);
                if (!action) {
                    return respond(bad_value("relays: relay " + key + " must be \"on\", \"off\" or \"toggle\""));
                }
                sorted[*relay] = *action;
            }
            for (const auto& [relay, action] : sorted) {
                changes.push_back({static_cast<int>(relay), action});
            }
        }
        const auto wait = read_wait(j);
        if (const auto* err = std::get_if<HttpResponse>(&wait)) {
            return respond(*err);
        }
        return gateway_.switch_relays(who, card, changes, std::get<bool>(wait), std::move(respond));
    }
    case Kind::none:
        break;
    }
}

}  // namespace orvaned
