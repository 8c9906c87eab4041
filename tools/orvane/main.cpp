// orvane: drive Orvane relay cards from the shell, and watch the line.
//
// Exit status: 0 done, 1 the port could not be opened or written, 2 bad
// input (nothing was opened or sent).
#include "monitor.hpp"
#include "numbers.hpp"
#include "send.hpp"

#include <orvane.hpp>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using orvane::cli::Kind;
using orvane::cli::Request;

constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

// Checks an argument while CLI11 parses, so that bad input is refused with
// the argument's name before any port is opened.
CLI::Validator check(Kind kind) {
    return CLI::Validator(
        [kind](std::string& text) { return orvane::cli::parse_argument(kind, text).error; },
        "", "");
}

int value_of(Kind kind, const std::string& text) {
    return orvane::cli::parse_argument(kind, text).value;
}

std::string version_text() {
    return std::string("orvane ") + ORVANE_VERSION + " (library interface version " +
           std::to_string(orvane::dll_version()) + ")";
}

void report_failure(const std::string& port, const std::string& what, int error) {
    std::fprintf(stderr, "orvane: %s %s: %s\n", what.c_str(), port.c_str(), std::strerror(error));
    const std::string hint = orvane::cli::hint_for(error);
    if (!hint.empty()) {
        std::fprintf(stderr, "orvane: hint: %s\n", hint.c_str());
    }
}

std::string join(const std::vector<Request>& requests, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        out += (i > from ? ", " : "") + orvane::cli::describe(requests[i]);
    }
    return out;
}

int send(const std::string& port_name, const std::vector<Request>& requests, bool verbose) {
    if (port_name.empty()) {
        std::fprintf(stderr, "orvane: no port: give --port PORT or set ORVANE_PORT\n");
        return exit_usage;
    }
    try {
        orvane::Port port(port_name);
        const std::size_t done = orvane::cli::send_all(port, requests, [&](const Request& r) {
            if (verbose) {
                std::printf("sent %s\n", orvane::cli::describe(r).c_str());
                std::fflush(stdout);
            }
        });
        if (done == requests.size()) {
            return 0;
        }
        const int error = errno;
        report_failure(port_name, "cannot write to", error);
        if (requests.size() > 1) {
            std::fprintf(stderr, "orvane: went out: %s\n",
                         done ? join(requests, 0, done).c_str() : "nothing");
            std::fprintf(stderr, "orvane: not sent: %s\n", join(requests, done, requests.size()).c_str());
        }
        return exit_failed;
    } catch (const std::system_error& e) {
        report_failure(port_name, "cannot open", e.code().value());
        return exit_failed;
    }
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Drive Orvane relay cards over a serial line.", "orvane"};
    app.set_version_flag("--version", version_text());
    // Not require_subcommand(): it would hide a mistyped subcommand behind
    // "a subcommand is required".
    app.require_subcommand(0, 1);
    app.fallthrough();
    app.footer("Numbers are decimal or 0x hex. Exit status: 0 done, 1 port or write failed, 2 bad input.");

    std::string port;
    app.add_option("-p,--port", port, "Serial port, such as /dev/ttyUSB0")->envname("ORVANE_PORT")->type_name("PORT");
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "Say each command as it goes out");

    std::vector<Request> requests;
    std::string address;
    std::vector<std::string> relays;
    std::string command;
    std::string number;

    auto add_address = [&](CLI::App* sub) {
        sub->add_option("ADDRESS", address, "Card address, 0 to 255")->required()->type_name("")->check(check(Kind::address));
    };

    struct Switch {
        const char* name;
        const char* help;
        Request::Op op;
    };
    for (const Switch& s : {Switch{"set", "Switch relays on", Request::Op::set},
                            Switch{"clear", "Switch relays off", Request::Op::clear},
                            Switch{"toggle", "Toggle relays", Request::Op::toggle}}) {
        CLI::App* sub = app.add_subcommand(s.name, s.help);
        add_address(sub);
        sub->add_option("RELAY", relays, "Relays 1 to 8; each is one command")->required()->type_name("")->check(check(Kind::relay));
        sub->callback([&, op = s.op] {
            for (const std::string& r : relays) {
                requests.push_back({op, value_of(Kind::address, address), 0, value_of(Kind::relay, r)});
            }
        });
    }

    CLI::App* channel = app.add_subcommand("channel", "Send any command byte with a channel number");
    add_address(channel);
    channel->add_option("COMMAND", command, "Command byte, 0 to 255 or one letter")->required()->type_name("")->check(check(Kind::command));
    channel->add_option("CHANNEL", number, "Channel 1 to 8")->required()->type_name("")->check(check(Kind::channel));
    channel->callback([&] {
        requests.push_back({Request::Op::channel, value_of(Kind::address, address),
                            value_of(Kind::command, command), value_of(Kind::channel, number)});
    });

    CLI::App* raw = app.add_subcommand("send", "Send any frame: address, command byte, parameter byte");
    add_address(raw);
    raw->add_option("COMMAND", command, "Command byte, 0 to 255 or one letter")->required()->type_name("")->check(check(Kind::command));
    raw->add_option("PARAMETER", number, "Parameter byte, 0 to 255")->required()->type_name("")->check(check(Kind::value));
    raw->callback([&] {
        requests.push_back({Request::Op::send, value_of(Kind::address, address),
                            value_of(Kind::command, command), value_of(Kind::value, number)});
    });

    CLI::App* set_address = app.add_subcommand("set-address", "Give the card at ADDRESS a new address");
    add_address(set_address);
    set_address->add_option("NEW", number, "New address, 0 to 255")->required()->type_name("")->check(check(Kind::address));
    set_address->callback([&] {
        requests.push_back({Request::Op::set_address, value_of(Kind::address, address), 0,
                            value_of(Kind::address, number)});
    });

    CLI::App* byte = app.add_subcommand("byte", "Send a raw byte to a card");
    add_address(byte);
    byte->add_option("VALUE", number, "Byte, 0 to 255")->required()->type_name("")->check(check(Kind::value));
    byte->callback([&] {
        requests.push_back({Request::Op::byte, value_of(Kind::address, address), 0, value_of(Kind::value, number)});
    });

    app.add_subcommand("estop", "Emergency stop, to every card")->callback([&] {
        requests.push_back({Request::Op::estop, 0, 0, 0});
    });
    app.add_subcommand("show-address", "Ask every card to show its address")->callback([&] {
        requests.push_back({Request::Op::show_address, 0, 0, 0});
    });
    app.add_subcommand("reset-address", "Force an address reset on every card")->callback([&] {
        requests.push_back({Request::Op::reset_address, 0, 0, 0});
    });

    orvane::cli::MonitorOptions monitor_options;
    CLI::App* monitor = app.add_subcommand("monitor", "Play the card: decode and show what arrives on a port");
    CLI::Option* virtual_flag =
        monitor->add_flag("--virtual", monitor_options.virtual_card, "Create a pseudo-terminal for a host to open");
    monitor->add_option("--link", monitor_options.link, "With --virtual: a symlink to the pseudo-terminal")
        ->type_name("PATH")
        ->needs(virtual_flag);
    monitor->add_flag("--json", monitor_options.json, "One JSON object per line");

    CLI::App* version = app.add_subcommand("version", "Show the tool's and the library's version");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        return status == 0 ? 0 : exit_usage;
    }

    if (app.get_subcommands().empty()) {
        std::fprintf(stderr, "A subcommand is required\nRun with --help for more information.\n");
        return exit_usage;
    }
    if (version->parsed()) {
        std::printf("%s\n", version_text().c_str());
        return 0;
    }
    if (monitor->parsed()) {
        if (!monitor_options.virtual_card) {
            if (port.empty()) {
                std::fprintf(stderr, "orvane: no port: give --port PORT, set ORVANE_PORT or use --virtual\n");
                return exit_usage;
            }
            monitor_options.port = port;
        }
        return orvane::cli::run_monitor(monitor_options);
    }
    return send(port, requests, verbose);
}
