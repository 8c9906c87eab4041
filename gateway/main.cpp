// orvaned: the gateway. Reads its configuration, opens the state database
// and the ports, serves the HTTP API, and runs until SIGINT or SIGTERM.
// SIGHUP re-reads the configuration and the tokens file. `orvaned token ...`
// changes the tokens file instead.
#include "config/config.hpp"
#include "config/config_reload.hpp"
#include "startup.hpp"
#include "config/tokens.hpp"
#include "config/tokens_reload.hpp"
#include "core/concat.hpp"
#include "operator/token_command.hpp"
#include "core/gateway.hpp"
#include "http/http_face.hpp"
#include "core/log.hpp"
#include "http/descriptor_limit.hpp"
#include "http/http_server.hpp"
#include "http/request_guard.hpp"
#include "http/routes.hpp"
#include "line/hotplug.hpp"
#include "mqtt/mqtt_bridge.hpp"
#include "schedule/clock.hpp"
#include "schedule/scheduler.hpp"
#include "service_manager.hpp"
#include "store/store_reader.hpp"
#include "store/store_writer.hpp"

#include <CLI/CLI.hpp>
#include <mosquitto.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace {

// Returns the exit status 1, so that a start-up step can log its reason and leave main in one
// statement.
int fail(const std::string& message) {
    orvaned::log_line(message);
    return 1;
}

// An answer goes whole to standard output, or the program fails: that is
// what it is asked for (a full disk, a closed pipe must not pass unseen).
bool print(const std::string& text) {
    // The flush is part of the test because fputs may only fill the buffer, and a write error
    // would then show up later. Empty text succeeds without touching the stream.
    return text.empty() || (std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0);
}

}  // namespace

// The try block covers the whole function, so when an exception reaches the handler the locals are
// already destroyed: the store has been stopped before the "stopped:" line is logged, and the
// handler can use none of them.
int main(int argc, char** argv) try {
    CLI::App app{"orvaned: the gateway that owns the relay cards' ports and serves them over HTTP"};
    std::string config_path;
    bool check = false;
    app.add_option("--config", config_path, "the configuration file (TOML)")->required();
    app.add_flag("--check", check, "check the configuration and the tokens file, then exit");
    const orvaned::TokenCommand token_command(app);
    // The macro returns from main by itself, on --help as well as on a bad command line, so
    // nothing below runs in those cases.
    CLI11_PARSE(app, argc, argv);

    auto loaded = orvaned::load_config(config_path);
    if (const auto* err = std::get_if<orvaned::ConfigError>(&loaded)) {
        return fail(err->message());
    }
    // This copy stays as it was at the start. After a reload the values in force are those of
    // gateway.config(), so code that runs later must read them there.
    const orvaned::Config config = std::move(std::get<orvaned::Config>(loaded));
    // The token command ends here, before the descriptor limit, the secrets, the database or a
    // port is touched. Its own status counts only if its answer could be printed.
    if (token_command.chosen()) {
        const orvaned::CommandAnswer answer = token_command.run(config_path, config);
        std::for_each(answer.log.begin(), answer.log.end(), orvaned::log_line);
        return print(answer.out) ? answer.status : fail("cannot write to standard output");
    }
    // The same limits go to the descriptor check and to the HTTP server, so what is checked is
    // what the server will be allowed to use.
    const orvaned::HttpLimits limits = orvaned::http_limits(config);
    // Every connection takes a descriptor: a limit too low for them is
    // raised where allowed, or refused now rather than met when full.
    if (const auto err = orvaned::fit_descriptor_limit(
            {limits.max_connections, limits.max_refusals, config.ports.size()}, !check)) {
        return fail(config_path + ": " + *err);
    }
    // The secrets are read before the database is opened, so a failure here ends the program with
    // nothing to undo, and --check reports on the same data a real start would use.
    auto read = orvaned::read_secrets(config);
    if (const auto* err = std::get_if<std::string>(&read)) {
        return fail(*err);
    }
    auto& secrets = std::get<orvaned::Secrets>(read);
    if (check) {
        const orvaned::CheckReport report = orvaned::check_report(config_path, config, secrets);
        std::for_each(report.log.begin(), report.log.end(), orvaned::log_line);
        if (!print(report.out)) {
            return fail("cannot write to standard output");
        }
        return report.ok ? 0 : 1;
    }
    // The routes and the token reload below are both given this variable, so it is declared before
    // them and outlives them.
    std::optional<orvaned::Tokens> tokens = std::move(secrets.tokens);
    std::optional<std::string> mqtt_password = std::move(secrets.mqtt_password);

    // Declared before everything that is given it, and so destroyed after all of that. Handlers
    // posted during the start wait for io.run() at the end of main.
    boost::asio::io_context io;
    const auto post = [&io](std::function<void()> f) { boost::asio::post(io, std::move(f)); };
    auto opened = orvaned::StoreWriter::open(config.state, config.retention, post, {});
    if (const auto* err = std::get_if<std::string>(&opened)) {
        return fail(orvaned::state_open_failure(config.state, *err));
    }
    const auto store = std::move(std::get<std::unique_ptr<orvaned::StoreWriter>>(opened));
    // The callback holds `store` by reference, so the writer must outlive the reader.
    orvaned::StoreReader store_reader(config.state, post, [&store] { return store->waiting_events(); });
    // The store's threads post to the loop: they end before it goes.
    struct StopStore {
        orvaned::StoreWriter& writer;
        orvaned::StoreReader& reader;
        // Runs on every way out of main from here on, early returns and exceptions included: after
        // the objects declared below are gone, but before the reader and the writer are destroyed.
        // The reader stops first because its callback asks the writer.
        ~StopStore() {
            reader.stop();
            writer.stop(std::chrono::seconds(1));
        }
    } stop_store{*store, store_reader};

    orvaned::Gateway gateway(io, config, *store);
    const auto wall_clock = orvaned::system_wall_clock(io);
    orvaned::Scheduler scheduler(io, gateway, *store, *wall_clock);
    orvaned::HttpFace http_face(gateway, store_reader, scheduler);
    orvaned::Routes routes(http_face, tokens, config.origins);
    orvaned::RequestGuard guard(config.hosts, config.tokens.has_value(), config.origins);
    auto started = orvaned::HttpServer::start(
        io, config.listen_host, config.listen_port, limits,
        [&guard, &routes](const orvaned::HttpRequest& req, orvaned::HttpRespond respond) {
            // The guard comes first, so a refused request never reaches the routes. Both are held
            // by reference, which is how a reload changes them under the running server.
            if (auto refused = guard.refusal(req)) {
                return respond(std::move(*refused));
            }
            routes.handle(req, std::move(respond));
        });
    if (const auto* err = std::get_if<std::string>(&started)) {
        return fail(*err);
    }
    const auto server = std::move(std::get<std::unique_ptr<orvaned::HttpServer>>(started));
    // Started only now, so a server that could not start has already ended the program before the
    // gateway and the scheduler begin to work.
    gateway.start();
    scheduler.start();

    // The order must stay that of config.ports: the callbacks below receive a bare index and pass
    // it to the gateway as the port's number, so path 0 has to be port 0.
    std::vector<std::string> port_paths(config.ports.size());
    std::transform(config.ports.begin(), config.ports.end(), port_paths.begin(),
                   [](const orvaned::PortConfig& port) { return port.path; });
    orvaned::HotPlug hotplug(io, std::move(port_paths),
                             {[&gateway](std::size_t port) { gateway.port_device_gone(port); },
                              [&gateway](std::size_t port) { gateway.port_device_back(port); }});
    // An empty string means success. A failure is only logged, because each port line also retries
    // a closed port on its own.
    if (const std::string why = hotplug.start(); why.empty()) {
        orvaned::log_line(orvaned::concat(
            {"hot-plug: following ", hotplug.source(), " messages about serial devices; ports are also retried every 2 s"}));
    } else {
        orvaned::log_line(orvaned::concat({"hot-plug is off (", why, "): ports are retried every 2 s"}));
    }

    // libmosquitto must be initialised before any other use of it, so this precedes the bridge;
    // the matching cleanup follows the bridge's end after the loop.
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

    orvaned::ServiceManager service_manager(io);
    boost::asio::signal_set stop_signals(io, SIGINT, SIGTERM);
    // The wait is for one signal and is not renewed, so the stop sequence runs once. An error
    // means that the wait was cancelled, not that a signal came.
    stop_signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) {
            return;
        }
        orvaned::log_line("stopping");
        service_manager.stopping();
        // What can bring in commands or port events (HTTP, hot-plug, MQTT, the scheduler) stops
        // before the gateway they call into.
        server->stop();
        hotplug.stop();
        if (mqtt) {
            mqtt->stop();
        }
        scheduler.stop();
        // The ports' last outcomes (503 "stopping" and their rows) are
        // posted by now; the loop runs them, then waits for the store to
        // write what is queued, a few seconds at most.
        gateway.stop();
        // io.stop() is what makes io.run() return, so it is called from the store's callback and
        // not directly here.
        boost::asio::post(io, [&] { store->when_written(std::chrono::seconds(5), [&io] { io.stop(); }); });
    });
    std::unique_ptr<orvaned::TokensReload> reload;
    if (config.tokens) {
        // Without a tokens file `reload` stays null, which the SIGHUP handler tests for.
        reload = orvaned::tokens_reload_into(io, *config.tokens, tokens, [&routes] { routes.tokens_changed(); });
    }
    // The new configuration is taken whole by the core, or not at all; the
    // HTTP side's copies follow what the core took.
    using Reread = std::variant<orvaned::Config, orvaned::ConfigError>;
    orvaned::ConfigReload config_reload(io, config_path, [&](const Reread& reread) {
        if (const auto* err = std::get_if<orvaned::ConfigError>(&reread)) {
            return orvaned::log_line(err->message() + "; keeping the running configuration");
        }
        // An empty list means the new configuration was taken. Otherwise it names the keys that
        // need a restart, and the early return below keeps the HTTP side and the hot-plug paths on
        // the old values too.
        const auto refused = gateway.reconfigure(std::get<orvaned::Config>(reread));
        for (const std::string& key : refused) {
            orvaned::log_line(
                orvaned::concat({config_path, ": ", key, ": needs a restart; keeping the running configuration"}));
        }
        if (!refused.empty()) {
            return;
        }
        const orvaned::Config& now = gateway.config();
        routes.set_origins(now.origins);
        // Assigned in place: the server's handler refers to this very object, so the next request
        // meets the new rules.
        guard = orvaned::RequestGuard(now.hosts, now.tokens.has_value(), now.origins);
        std::vector<std::string> paths(now.ports.size());
        std::transform(now.ports.begin(), now.ports.end(), paths.begin(),
                       [](const orvaned::PortConfig& port) { return port.path; });
        hotplug.set_paths(std::move(paths));
    });
    boost::asio::signal_set reload_signals(io, SIGHUP);
    // A wait delivers one signal, so the handler arms the next one itself. It needs a named
    // std::function for that, since a lambda cannot refer to itself, and this variable must live
    // as long as the loop runs.
    std::function<void()> wait_for_reload = [&] {
        reload_signals.async_wait([&](const boost::system::error_code& ec, int) {
            if (ec) {
                return;
            }
            config_reload.start();
            if (reload) {
                reload->start();
            }
            wait_for_reload();
        });
    };
    wait_for_reload();

    const bool v6 = config.listen_host.find(':') != std::string::npos;
    orvaned::log_line(config.name + " listening on http://" + (v6 ? "[" : "") + config.listen_host + (v6 ? "]" : "") +
                      ":" + std::to_string(server->port()));
    service_manager.ready();
    io.run();
    // The bridge has to be gone before the library it uses is cleaned up; left to the end of main,
    // it would be destroyed after the cleanup.
    mqtt.reset();
    mosquitto_lib_cleanup();
    return 0;
} catch (const std::exception& e) {
    // Out of memory or the like: say so instead of aborting silently.
    return fail(std::string("stopped: ") + e.what());
}
