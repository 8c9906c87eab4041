/*
 * Turns one line of a batch into a BatchLine. What follows a # is cut off and the rest is split at
 * white space; a pause is read here, and other words go to parse_command_words, so a batch line
 * obeys the same command table as the command line.
 */
#include "batch.hpp"

#include "command_line.hpp"
#include "printable.hpp"

#include <sstream>

namespace orvane::cli {

BatchLine read_batch_line(std::string_view line) {
    // Without a # find gives npos, and substr then takes the whole line.
    std::istringstream text{std::string(line.substr(0, line.find('#')))};
    std::vector<std::string> words;
    for (std::string word; text >> word;) {
        words.push_back(word);
    }
    BatchLine out;
    if (words.empty()) {
        return out;
    }
    if (words.front() == "wait") {
        if (words.size() != 2) {
            out.kind = BatchLine::Kind::bad;
            out.error = "wait takes one number: milliseconds";
            return out;
        }
        const commands::Parsed ms = commands::parse_argument(commands::Kind::milliseconds, words[1]);
        out.kind = ms.ok() ? BatchLine::Kind::wait : BatchLine::Kind::bad;
        out.wait = std::chrono::milliseconds(ms.value);
        out.error = ms.ok() ? "" : "MS: " + ms.error;
        return out;
    }
    WordsRead read = parse_command_words(words);
    out.kind = read.error.empty() ? BatchLine::Kind::commands : BatchLine::Kind::bad;
    out.requests = std::move(read.requests);
    out.error = std::move(read.error);
    return out;
}

} // namespace orvane::cli
