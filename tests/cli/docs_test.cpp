// The completion scripts and the man page come from the command table: a
// new entry appears in each with its arguments, help and examples.
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using orvane::cli::Document;
using orvane::cli::generate;
using orvane::commands::Command;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// As the man page writes it: a dash is \-.
std::string in_roff(std::string_view text) {
    // A dash becomes two characters and anything else is copied, so "2-3" gives 2\-3, which a C++
    // literal has to write as "2\\-3".
    std::string out;
    for (const char c : text) {
        out += c == '-' ? std::string("\\-") : std::string(1, c);
    }
    return out;
}

// The real table and one entry more, with a repeating relay argument.
std::vector<Command> table_with_extra() {
    // This is a copy, so the shared table stays as it is and the test can still generate documents
    // without the entry.
    std::vector<Command> table(orvane::commands::table().begin(), orvane::commands::table().end());
    // Fields not set below stay those of "set", among them the arguments: that is where "flash
    // ADDRESS RELAY..." comes from.
    Command extra = *orvane::commands::find("set");
    extra.name = "flash";
    extra.help = "Flash relays briefly";
    extra.description = "Flashes each RELAY.";
    extra.examples = {"flash 7 2-3", ""};
    extra.notes = "Only a test knows this command.";
    table.push_back(extra);
    return table;
}

TEST(Docs, ANewTableEntryAppearsInEachDocument) {
    const std::vector<Command> table = table_with_extra();
    const std::string bash = generate(Document::bash, table);
    EXPECT_TRUE(has(bash, "        flash)\n")) << bash;
    // The case label has a parenthesis after the name, so a match with a space on both sides must
    // come from another place in the script.
    EXPECT_TRUE(has(bash, " flash ")) << "not among the subcommands offered";
    const std::string zsh = generate(Document::zsh, table);
    EXPECT_TRUE(has(zsh, "'flash:Flash relays briefly'")) << zsh;
    EXPECT_TRUE(has(zsh, "'*:RELAY:(all 1 2 3 4 5 6 7 8)'")) << zsh;
    const std::string man = generate(Document::man, table);
    for (const char* part : {".SS \"flash ADDRESS RELAY...\"", "Flash relays briefly", "Flashes each RELAY.",
                             "Only a test knows this command.", "orvane flash 7 2\\-3"}) {
        EXPECT_TRUE(has(man, part)) << part << " missing from\n" << man;
    }
    // And nowhere without the entry.
    for (const Document d : {Document::bash, Document::zsh, Document::man}) {
        // The bare word is searched for, so a real entry whose help or notes merely mention
        // "flash" would fail here too.
        EXPECT_FALSE(has(generate(d, orvane::commands::table()), "flash"));
    }
}

TEST(Docs, EveryEntryOfTheTableIsInEachDocument) {
    const std::string bash = generate(Document::bash, orvane::commands::table());
    const std::string zsh = generate(Document::zsh, orvane::commands::table());
    const std::string man = generate(Document::man, orvane::commands::table());
    for (const Command& c : orvane::commands::table()) {
        const std::string name(c.name);
        EXPECT_TRUE(has(bash, "        " + name + ")\n")) << name;
        // The help is compared as it stands: a text that the generator had to escape for zsh would
        // not be found.
        EXPECT_TRUE(has(zsh, "'" + name + ":" + std::string(c.help) + "'")) << name;
        // The closing quote is left out because a command's arguments may follow its name in the
        // heading.
        EXPECT_TRUE(has(man, ".SS \"" + in_roff(name))) << name;
        EXPECT_FALSE(c.examples[0].empty()) << name << " has no example";
        for (const std::string_view example : c.examples) {
            // An empty example is an unused place and is skipped. The newline makes the match run
            // to the end of the line, so a longer example that only begins the same does not
            // count.
            EXPECT_TRUE(example.empty() || has(man, "orvane " + in_roff(example) + "\n")) << example;
        }
    }
}

TEST(Docs, TheManPageHasTheToolsOptionsAndExitStatusOnce) {
    const std::string man = generate(Document::man, orvane::commands::table());
    for (const char* part : {".TH ORVANE 1", "\\fB\\-\\-dry\\-run\\fR", "\\fB\\-\\-wait\\-port\\fR \\fISECONDS\\fR",
                             "ORVANE_PORT", ".SS \"batch\"", ".SS \"monitor\""}) {
        EXPECT_TRUE(has(man, part)) << part;
    }
    // The assertion has to stop the test when nothing is found: npos + 1 wraps to 0, and the
    // second search would then start from the top.
    const std::size_t first = man.find("Exit status:");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(man.find("Exit status:", first + 1), std::string::npos) << "the footer repeats";
    EXPECT_FALSE(has(man, "generate")) << "the hidden subcommand is documented";
}

} // namespace
