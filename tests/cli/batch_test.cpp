// One line of a batch: a command in the command line's words, a wait, a
// comment, or a bad line said without the tool's prefix.
#include "batch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvane::cli::BatchLine;
using orvane::cli::read_batch_line;

TEST(BatchLine, ReadsCommandsWaitsAndComments) {
    // The leading blanks and the trailing comment must both drop out. The range 1-3 gives three
    // requests and the 8 a fourth, in the order written, so index 3 is relay 8.
    const BatchLine set = read_batch_line("  set 1 1-3,8   # lights");
    ASSERT_EQ(set.kind, BatchLine::Kind::commands) << set.error;
    ASSERT_EQ(set.requests.size(), 4u);
    EXPECT_EQ(orvane::commands::describe(set.requests[3]), "set relay 8 on address 1");

    // Numbers may be hexadecimal: 0x10 is a wait of 16.
    const BatchLine wait = read_batch_line("wait 0x10");
    ASSERT_EQ(wait.kind, BatchLine::Kind::wait) << wait.error;
    EXPECT_EQ(wait.wait.count(), 16);

    // The text behind the third line's # would be refused as a command (relay 9), so this also
    // shows that a comment is cut off before anything is parsed.
    for (const char* nothing : {"", "   ", "# set 1 9", "\t# x"}) {
        EXPECT_EQ(read_batch_line(nothing).kind, BatchLine::Kind::nothing) << nothing;
    }
}

TEST(BatchLine, RefusesWhatTheCommandLineWouldAndToolOptions) {
    struct Case {
        const char* line;
        const char* says;
    };
    // Each text in says needs to appear somewhere in the error, not to equal it, so rows may quote
    // just the telling part. 600001 is one past the longest wait, and 9 one past the last relay.
    const Case cases[] = {
        {"set 1 9", "RELAY: '9' is out of range: a relay is 1 to 8"},
        {"set 1 all,1", "all stands alone"},
        {"sett 1 3", "unknown subcommand 'sett'; did you mean 'set'?"},
        {"estop 1", "estop: unexpected argument '1'"},
        {"set 1", "RELAY is required"},
        {"wait", "wait takes one number"},
        {"wait 1 2", "wait takes one number"},
        {"wait -1", "MS: '-1' has a sign"},
        {"set 1 -1", "RELAY: '-1' has a sign"},
        {"wait 600001", "a wait in milliseconds is 0 to 600000"},
        // The tool's options and its other subcommands belong to the whole
        // batch, not to a line.
        {"--port /dev/ttyS0 set 1 3", "options such as '--port' belong to the whole batch"},
        {"set 1 3 --port /dev/ttyS0", "options such as '--port' belong to the whole batch"},
        {"set 1 3 -v", "options such as '-v' belong"},
        {"monitor", "unknown subcommand 'monitor'"},
        {"batch", "unknown subcommand 'batch'"},
        {"set -h", "options such as '-h'"},
        {"set 1 \x1b[2J", "'\\x1B[2J'"},
    };
    for (const Case& c : cases) {
        const BatchLine r = read_batch_line(c.line);
        EXPECT_EQ(r.kind, BatchLine::Kind::bad) << c.line;
        // A bad line yields no requests at all, even where part of it is valid, as in "set 1
        // all,1"; a caller can't send half a line.
        EXPECT_TRUE(r.requests.empty()) << c.line;
        EXPECT_NE(r.error.find(c.says), std::string::npos) << c.line << ": " << r.error;
        EXPECT_EQ(r.error.find("orvane:"), std::string::npos) << r.error;
        // Errors quote the user's words, and a raw escape byte would act on the terminal that
        // shows them. It has to come out as the visible text \x1B, which the last row expects.
        EXPECT_EQ(r.error.find('\x1b'), std::string::npos) << r.error;
    }
}

} // namespace
