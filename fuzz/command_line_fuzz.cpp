// The whole command line against any argv (arguments separated by NUL
// bytes): it never opens anything, what it accepts is in range, and its
// messages print no control characters. The same words, as one line of a
// batch, hold to the same.
#include "batch.hpp"
#include "command_line.hpp"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::unsetenv("ORVANE_PORT");
    return 0;
}

namespace {

bool printable(const std::string& text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\n') || c >= 0x7F) {
            return false;
        }
    }
    return true;
}

void check_in_range(const std::vector<orvane::commands::Request>& requests) {
    for (const auto& r : requests) {
        if (r.command == nullptr) {
            std::abort();
        }
        for (std::size_t i = 0; i < r.command->arguments.size(); ++i) {
            const auto kind = r.command->arguments[i].kind;
            // A relay given by name travels as the name; its value means nothing.
            if (kind == orvane::commands::Kind::relay && !r.relay.empty()) {
                continue;
            }
            if (!orvane::commands::in_range(kind, r.values.at(i))) {
                std::abort();
            }
        }
    }
}

void check_batch_line(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    for (char& c : text) {
        c = c == '\0' ? ' ' : c;
    }
    const orvane::cli::BatchLine line = orvane::cli::read_batch_line(text);
    using Kind = orvane::cli::BatchLine::Kind;
    if ((line.kind == Kind::bad) == line.error.empty() || !printable(line.error) ||
        (line.kind == Kind::commands && line.requests.empty()) ||
        (line.kind != Kind::commands && !line.requests.empty())) {
        std::abort();
    }
    check_in_range(line.requests);
}

} // namespace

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
    if (line.action == Action::exit && line.status != 0 && line.status != orvane::cli::exit_usage) {
        std::abort();
    }
    if (line.action == Action::send && line.requests.empty()) {
        std::abort();
    }
    // What it says about bad input cannot act on a terminal.
    if (!printable(err.str())) {
        std::abort();
    }
    // Every value lies in the range that the table gives its argument.
    check_in_range(line.requests);
    check_batch_line(data, size);
    return 0;
}
