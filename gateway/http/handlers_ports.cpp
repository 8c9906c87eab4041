/*
 * Handles stopping, rearming and raw commands for ports. The handlers for a single port look up
 * its name first and stop at a 404; what remains is passed to the gateway with the caller's name
 * and the callback that answers. The raw command alone reads a body, and checks all of it before
 * the gateway is called.
 */
#include "http/handlers.hpp"

#include "http/http_face.hpp"
#include "core/relay_commands.hpp"
#include "http/request_values.hpp"

#include <cstdint>
#include <optional>

namespace orvaned {

namespace {

// The index of the port named {port}, or nothing once answered 404.
std::optional<int> port_of(RouteCall& call) {
    // Nothing is returned only after the 404 has been sent, so callers just return.
    const std::string_view name = call.params["port"];
    const int port = call.gateway.find_port(name);
    if (port < 0) {
        call.respond(json_error(404, "not found", "no port named \"" + std::string(name) + "\""));
        return std::nullopt;
    }
    return port;
}

// A byte field of a raw command: an integer 0 to 255.
std::optional<std::uint8_t> byte_field(const nlohmann::json& j, const char* name) {
    if (!j.contains(name) || !j[name].is_number_integer()) {
        return std::nullopt;
    }
    // Read into a wide type and checked before narrowing: cast straight to a byte, 256 would
    // become 0. An integer above the signed range turns negative here, so it is refused too.
    const auto v = j[name].get<long long>();
    if (v < 0 || v > 255) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(v);
}

}  // namespace

// Neither a port nor the body is looked at, so a malformed body cannot hold up the stop.
void stop_all_ports(RouteCall& call) { call.gateway.emergency_stop_all(call.caller.name, std::move(call.respond)); }

void stop_port(RouteCall& call) {
    // Tests that there is a port, not its index: port 0 is stopped like the others.
    if (const auto port = port_of(call)) {
        call.gateway.emergency_stop(call.caller.name, *port, std::move(call.respond));
    }
}

void rearm_port(RouteCall& call) {
    if (const auto port = port_of(call)) {
        call.gateway.rearm(call.caller.name, *port, call.respond);
    }
}

void send_raw_command(RouteCall& call) {
    const auto port = port_of(call);
    if (!port) {
        return;
    }
    auto body = read_object(call.request.body, {"address", "command", "parameter", "wait"});
    if (auto* err = std::get_if<HttpResponse>(&body)) {
        return call.respond(std::move(*err));
    }
    const nlohmann::json& j = std::get<nlohmann::json>(body);
    std::uint8_t bytes[3] = {};
    // The order must match the arguments of raw_request below, as the bytes are passed by
    // position.
    const char* names[3] = {"address", "command", "parameter"};
    // The first field that fails is the one named: with address 1, command 256 and no parameter,
    // the answer speaks of command.
    for (std::size_t i = 0; i < 3; ++i) {
        const auto v = byte_field(j, names[i]);
        if (!v) {
            return call.respond(bad_value(std::string(names[i]) + " must be an integer from 0 to 255"));
        }
        bytes[i] = *v;
    }
    const auto wait = read_wait(j);
    if (const auto* err = std::get_if<HttpResponse>(&wait)) {
        return call.respond(*err);
    }
    call.gateway.raw_command(call.caller.name, *port, raw_request(bytes[0], bytes[1], bytes[2]), std::get<bool>(wait),
                             std::move(call.respond));
}

}  // namespace orvaned
