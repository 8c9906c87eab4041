// The whole command line against any argv (arguments separated by NUL
// bytes): it never opens anything, and what it accepts is in range.
#include "command_line.hpp"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::unsetenv("ORVANE_PORT");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"orvane"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(current);
    if (args.size() > 32) {
        return 0;
    }
    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);

    std::ostringstream out;
    std::ostringstream err;
    const auto line =
        orvane::cli::parse_command_line(static_cast<int>(args.size()), argv.data(), out, err);

    using Action = orvane::cli::CommandLine::Action;
    using Op = orvane::cli::Request::Op;
    if (line.action == Action::exit && line.status != 0 && line.status != orvane::cli::exit_usage) {
        std::abort();
    }
    if (line.action == Action::send && line.requests.empty()) {
        std::abort();
    }
    for (const auto& r : line.requests) {
        const bool numbered = r.op == Op::set || r.op == Op::clear || r.op == Op::toggle || r.op == Op::channel;
        const bool number_ok = numbered ? (r.number >= 1 && r.number <= 8) : (r.number >= 0 && r.number <= 255);
        if (r.address < 0 || r.address > 255 || r.command < 0 || r.command > 255 || !number_ok) {
            std::abort();
        }
    }
    return 0;
}
