// Reading the whole command line into what the tool is to do. No port is
// opened and nothing is sent here, so any argv can be thrown at it.
#ifndef ORVANE_TOOLS_COMMAND_LINE_HPP
#define ORVANE_TOOLS_COMMAND_LINE_HPP

#include "monitor.hpp"
#include "send.hpp"

#include <iosfwd>
#include <span>
#include <string>
#include <vector>

namespace orvane::cli {

inline constexpr int exit_failed = 1; // the port could not be opened or written
inline constexpr int exit_usage = 2;  // bad input: nothing was opened or sent

struct CommandLine {
    enum class Action { send, batch, monitor, ports, rearm, status, scene, schedules, version, exit };
    Action action = Action::exit;
    int status = 0;          // Action::exit: help shown (0) or bad input
    std::string port;        // --port or ORVANE_PORT
    bool verbose = false;    // say each command and its bytes as it goes out
    bool quiet = false;      // errors only, without hints
    bool dry_run = false;    // say the bytes; open no port
    double wait_port = 0;    // seconds to keep trying a port another program holds
    std::string server;      // --server or ORVANE_SERVER: send through this gateway
    std::string token_file;  // --token-file: the gateway's token, read when sending
    std::string token;       // ORVANE_TOKEN; never shown
    std::vector<Request> requests; // Action::send, in order: one per command
    MonitorOptions monitor;        // Action::monitor
    bool ports_json = false;       // Action::ports: JSON, not text
    bool status_json = false;      // Action::status: the gateway's JSON, not a table
    std::string scene;             // Action::scene: the gateway's scene to apply
    bool schedules_json = false;   // Action::schedules: the gateway's JSON, not a table
};

// Parses argv against the command table. `token` is ORVANE_TOKEN's value
// (main reads the environment), kept for the gateway. Help (also `orvane help
// [SUBCOMMAND]`), version and usage errors are written to `out` and `err`;
// the result then says Action::exit with the status to leave with. Usage
// errors name what is wrong in the order the user wrote it, and suggest
// the nearest subcommand for an unknown one.
CommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                               std::string token = {});

struct WordsRead {
    std::vector<Request> requests; // in order: one per command
    std::string error;             // what is wrong, when not empty
};

// Reads one command of the table with its arguments, in the words of the
// command line ("set 1 1-4"), as a batch line gives it. Options of the
// tool are not taken here: they belong to the whole batch.
WordsRead parse_command_words(std::span<const std::string> words);

// Why `requests` cannot go out without a gateway (a card named in place
// of its address), or "" when they can.
std::string needs_server(std::span<const Request> requests);

// "orvane 1.0.0 (library interface version 1)"
std::string version_text();

// What is generated from the command line's subcommands and the table.
enum class Document { bash, zsh, man };

// The bash or zsh completion script, or the man page orvane(1), for a tool
// whose table is `table`.
std::string generate(Document document, std::span<const commands::Command> table);

} // namespace orvane::cli

#endif
