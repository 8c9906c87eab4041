#include "command_line.hpp"

#include "numbers.hpp"

#include <orvane.hpp>

#include <CLI/CLI.hpp>

#include <ostream>

namespace orvane::cli {
namespace {

// Checks an argument while CLI11 parses, so that bad input is refused with
// the argument's name before any port is opened.
CLI::Validator check(Kind kind) {
    // cppcheck-suppress constParameter ; the signature CLI11 asks for
    return CLI::Validator([kind](std::string& text) { return parse_argument(kind, text).error; }, "", "");
}

int value_of(Kind kind, const std::string& text) {
    return parse_argument(kind, text).value;
}

} // namespace

std::string version_text() {
    return std::string("orvane ") + ORVANE_VERSION + " (library interface version " +
           std::to_string(orvane::dll_version()) + ")";
}

CommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CommandLine result;
    CLI::App app{"Drive Orvane relay cards over a serial line.", "orvane"};
    app.set_version_flag("--version", version_text());
    // Not require_subcommand(): it would hide a mistyped subcommand behind
    // "a subcommand is required".
    app.require_subcommand(0, 1);
    app.fallthrough();
    app.footer("Numbers are decimal or 0x hex. Exit status: 0 done, 1 port or write failed, 2 bad input.");

    app.add_option("-p,--port", result.port, "Serial port, such as /dev/ttyUSB0")->envname("ORVANE_PORT")->type_name("PORT");
    app.add_flag("-v,--verbose", result.verbose, "Say each command as it goes out");

    std::vector<Request>& requests = result.requests;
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
                // cppcheck-suppress useStlAlgorithm ; one command per relay, in order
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

    MonitorOptions& monitor_options = result.monitor;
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
        const int status = app.exit(e, out, err);
        result.status = status == 0 ? 0 : exit_usage;
        return result;
    }

    if (app.get_subcommands().empty()) {
        err << "A subcommand is required\nRun with --help for more information.\n";
        result.status = exit_usage;
    } else if (version->parsed()) {
        result.action = CommandLine::Action::version;
    } else if (monitor->parsed()) {
        if (!monitor_options.virtual_card) {
            if (result.port.empty()) {
                err << "orvane: no port: give --port PORT, set ORVANE_PORT or use --virtual\n";
                result.status = exit_usage;
                return result;
            }
            monitor_options.port = result.port;
        }
        result.action = CommandLine::Action::monitor;
    } else {
        result.action = CommandLine::Action::send;
    }
    return result;

}

} // namespace orvane::cli
