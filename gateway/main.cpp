// orvaned: the gateway. Reads its configuration, opens the state database
// and the ports, serves the HTTP API, and runs until SIGINT or SIGTERM.
// SIGHUP re-reads the tokens file.
#include "core/concat.hpp"
#include "config/config.hpp"
#include "http/descriptor_limit.hpp"
#include "http/http_face.hpp"
#include "core/gateway.hpp"
#include "line/hotplug.hpp"
#include "config/file_text.hpp"
#include "http/http_server.hpp"
#include "core/log.hpp"
#include "mqtt/mqtt_bridge.hpp"
#include "http/request_guard.hpp"
#include "http/routes.hpp"
#include "serial_ports.hpp"
#include "store/store_reader.hpp"
#include "store/store_writer.hpp"
#include "config/tokens.hpp"
#include "config/tokens_reload.hpp"

#include <CLI/CLI.hpp>
#include <mosquitto.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <systemd/sd-daemon.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace {

int fail(const std::string& message) {
    orvaned::log_line(message);
    return 1;
}

}  // namespace

int main(int argc, char** argv) try {
    CLI::App app{"orvaned: the gateway that owns the relay cards' ports and serves them over HTTP"};
    std::string config_path;
    bool check = false;
    app.add_option("--config", config_path, "the configuration file (TOML)")->required();
    app.add_flag("--check", check, "check the configuration and the tokens file, then exit");
    CLI11_PARSE(app, argc, argv);

    auto loaded = orvaned::load_config(config_path);
    if (const auto* err = std::get_if<orvaned::ConfigError>(&loaded)) {
        return fail(err->message());
    }
    const orvaned::Config config = std::move(std::get<orvaned::Config>(loaded));

    orvaned::HttpLimits limits;
    limits.max_connections = config.max_connections;
    limits.max_connections_per_client = config.max_connections_per_client;
    limits.header_timeout = std::chrono::milliseconds(config.header_timeout_ms);
    limits.body_timeout = std::chrono::milliseconds(config.body_timeout_ms);
    limits.idle_timeout = std::chrono::milliseconds(config.idle_timeout_ms);
    // Every connection takes a descriptor: a limit too low for them is
    // raised where allowed, or refused now rather than met when full.
    rlimit nofile{};
    if (getrlimit(RLIMIT_NOFILE, &nofile) != 0) {
        return fail("cannot read the file descriptor limit");
    }
    const auto soft = orvaned::soft_limit_for({limits.max_connections, limits.max_refusals, config.ports.size()},
                                              nofile.rlim_cur, nofile.rlim_max);
    if (const auto* err = std::get_if<std::string>(&soft)) {
        return fail(config_path + ": " + *err);
    }
    if (!check && std::get<std::uint64_t>(soft) != nofile.rlim_cur) {
        nofile.rlim_cur = std::get<std::uint64_t>(soft);
        if (setrlimit(RLIMIT_NOFILE, &nofile) != 0) {
            return fail("cannot raise the file descriptor limit to " + std::to_string(nofile.rlim_cur));
        }
    }

    std::optional<orvaned::Tokens> tokens;
    if (config.tokens) {
        auto t = orvaned::load_tokens(*config.tokens);
        if (const auto* err = std::get_if<std::string>(&t)) {
            return fail(*err);
        }
        tokens = std::move(std::get<orvaned::Tokens>(t));
    }
    // The MQTT password: its file must be private, and it is never logged.
    std::optional<std::string> mqtt_password;
    if (config.mqtt && config.mqtt->password_file) {
        auto secret = orvaned::read_secret_file(*config.mqtt->password_file,
                                                orvaned::MqttConfig::password_file_max_bytes, "a password file");
        if (!secret.error.empty()) {
            return fail(secret.error);
        }
        mqtt_password = std::move(secret.secret);
    }
    if (config.mqtt && config.mqtt->ca_file) {
        const auto ca = orvaned::read_small_file(*config.mqtt->ca_file, orvaned::MqttConfig::ca_file_max_bytes,
                                                 "a CA file");
        if (!ca.error.empty()) {
            return fail(ca.error);
        }
    }
    if (check) {
        // A note, not a refusal: ttyUSBn works until adapters are replugged
        // in another order.
        for (const orvaned::PortConfig& port : config.ports) {
            const std::string stable = orvane::serial_ports::stable_name(port.path);
            if (!stable.empty()) {
                constexpr std::string_view why =
                    ", a name that stays the same when the adapter is replugged; consider path = \"";
                orvaned::log_line(
                    orvaned::concat({"note: port ", port.name, ": ", port.path, " is also ", stable, why, stable, "\""}));
            }
        }
        const std::string line = config_path + ": ok (" + std::to_string(config.ports.size()) + " ports, " +
                                 std::to_string(config.cards.size()) + " cards, " +
                                 (tokens ? std::to_string(tokens->size()) + " tokens" : "no tokens") + ")\n";
        // The answer is what --check is for: a standard output that does not
        // take it (a full disk, a closed pipe) is a failure.
        if (std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
            return fail("cannot write to standard output");
        }
        return 0;
    }

    boost::asio::io_context io;
    const auto post = [&io](std::function<void()> f) { boost::asio::post(io, std::move(f)); };
    auto opened = orvaned::StoreWriter::open(config.state, config.retention, post, {});
    if (const auto* err = std::get_if<std::string>(&opened)) {
        return fail(*err);
    }
    const auto store = std::move(std::get<std::unique_ptr<orvaned::StoreWriter>>(opened));
    orvaned::StoreReader store_reader(config.state, post, [&store] { return store->waiting_events(); });
    // The store's threads post to the loop: they end before it goes.
    struct StopStore {
        orvaned::StoreWriter& writer;
        orvaned::StoreReader& reader;
        ~StopStore() {
            reader.stop();
            writer.stop(std::chrono::seconds(1));
        }
    } stop_store{*store, store_reader};

    orvaned::Gateway gateway(io, config, *store);
    orvaned::HttpFace http_face(gateway, store_reader);
    orvaned::Routes routes(http_face, tokens, config.origins);
    const orvaned::RequestGuard guard(config.hosts, config.tokens.has_value(), config.origins);
    auto started = orvaned::HttpServer::start(
        io, config.listen_host, config.listen_port, limits,
        [&guard, &routes](const orvaned::HttpRequest& req, orvaned::HttpRespond respond) {
            if (auto refused = guard.refusal(req)) {
                return respond(std::move(*refused));
            }
            routes.handle(req, std::move(respond));
        });
    if (const auto* err = std::get_if<std::string>(&started)) {
        return fail(*err);
    }
    const auto server = std::move(std::get<std::unique_ptr<orvaned::HttpServer>>(started));
    gateway.start();

    std::vector<std::string> port_paths(config.ports.size());
    std::transform(config.ports.begin(), config.ports.end(), port_paths.begin(),
                   [](const orvaned::PortConfig& port) { return port.path; });
    orvaned::HotPlug hotplug(io, std::move(port_paths),
                             {[&gateway](std::size_t port) { gateway.port_device_gone(port); },
                              [&gateway](std::size_t port) { gateway.port_device_back(port); }});
    if (const std::string why = hotplug.start(); why.empty()) {
        orvaned::log_line(orvaned::concat(
            {"hot-plug: following ", hotplug.source(), " messages about serial devices; ports are also retried every 2 s"}));
    } else {
        orvaned::log_line(orvaned::concat({"hot-plug is off (", why, "): ports are retried every 2 s"}));
    }

    mosquitto_lib_init();
    std::unique_ptr<orvaned::MqttBridge> mqtt;
    if (config.mqtt) {
        auto made = orvaned::MqttBridge::create(io, config, gateway, std::move(mqtt_password));
        if (const auto* err = std::get_if<std::string>(&made)) {
            return fail(*err);
        }
        mqtt = std::move(std::get<std::unique_ptr<orvaned::MqttBridge>>(made));
        mqtt->start();
    }

    boost::asio::signal_set stop_signals(io, SIGINT, SIGTERM);
    stop_signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) {
            return;
        }
        orvaned::log_line("stopping");
        sd_notify(0, "STOPPING=1");
        server->stop();
        hotplug.stop();
        if (mqtt) {
            mqtt->stop();
        }
        // The ports' last outcomes (503 "stopping" and their rows) are
        // posted by now; the loop runs them, then waits for the store to
        // write what is queued, a few seconds at most.
        gateway.stop();
        boost::asio::post(io, [&] { store->when_written(std::chrono::seconds(5), [&io] { io.stop(); }); });
    });
    std::optional<orvaned::TokensReload> reload;
    if (config.tokens) {
        reload.emplace(io, *config.tokens, [&](std::variant<orvaned::Tokens, std::string> t) {
            if (const auto* err = std::get_if<std::string>(&t)) {
                orvaned::log_line("keeping the old tokens: " + *err);
                return;
            }
            tokens = std::move(std::get<orvaned::Tokens>(t));
            orvaned::log_line("tokens re-read: " + std::to_string(tokens->size()));
            routes.tokens_changed();
        });
    }
    boost::asio::signal_set reload_signals(io, SIGHUP);
    std::function<void()> wait_for_reload = [&] {
        reload_signals.async_wait([&](const boost::system::error_code& ec, int) {
            if (ec) {
                return;
            }
            if (reload) {
                reload->start();
            }
            wait_for_reload();
        });
    };
    wait_for_reload();

    // The service manager's watchdog, when it asks for one: a beat at half
    // its interval, from the event loop, so a stuck loop misses it.
    boost::asio::steady_timer watchdog(io);
    std::uint64_t watchdog_usec = 0;
    std::function<void()> beat = [&] {
        sd_notify(0, "WATCHDOG=1");
        watchdog.expires_after(std::chrono::microseconds(watchdog_usec / 2));
        watchdog.async_wait([&](const boost::system::error_code& ec) {
            if (!ec) {
                beat();
            }
        });
    };
    if (sd_watchdog_enabled(0, &watchdog_usec) > 0 && watchdog_usec > 0) {
        beat();
    }

    const bool v6 = config.listen_host.find(':') != std::string::npos;
    orvaned::log_line(config.name + " listening on http://" + (v6 ? "[" : "") + config.listen_host + (v6 ? "]" : "") +
                      ":" + std::to_string(server->port()));
    sd_notify(0, "READY=1");
    io.run();
    mqtt.reset();
    mosquitto_lib_cleanup();
    return 0;
} catch (const std::exception& e) {
    // Out of memory or the like: say so instead of aborting silently.
    return fail(std::string("stopped: ") + e.what());
}
