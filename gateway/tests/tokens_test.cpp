// The tokens file: what is accepted, every refusal, and lookups.
#include "config/tokens.hpp"
#include "config/tokens_reload.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <fstream>

namespace {

// Checks how a tokens file is parsed, refused, looked up in and re-read, and the name, scope and
// comparison helpers beside it. The fixture gives each file-based test its own path; a test writes
// text there with chosen permissions, then loads it directly or through the reload object. Loading
// yields a variant: the tokens, or a string with the reason, so a test settles which alternative
// it holds before reading it. The last two tests need no file and call the helpers alone.
class TokensFile : public testing::Test {
public:
    // Process id plus test name keeps test runs going on at the same time off each other's files.
    // The test name is available here because the fixture is built while its test is already
    // current.
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("orvaned-tokens-" + std::to_string(::getpid()) + "-" +
                                  testing::UnitTest::GetInstance()->current_test_info()->name());

    // Can be called repeatedly in one test: opening truncates the earlier text. The temporary
    // stream closes at the end of its statement, so the text is on file before the mode changes,
    // and chmod sets the exact mode whatever the umask is.
    void write(const std::string& text, mode_t mode = 0600) {
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
    }
    // A file that was never written is no error here: remove just returns false.
    void TearDown() override { std::filesystem::remove(path); }
};

TEST_F(TokensFile, ReadsNamesScopesAndSecrets) {
    write("# comment\n\nreader read rrrrrrrrrrrrrrrr\n  ops   operate oooooooooooooooo  \nroot admin aaaaaaaaaaaaaaaa\n");
    auto loaded = orvaned::load_tokens(path);
    // The streamed std::get runs only when the assertion fails, that is, when the variant holds
    // the reason; run on success it would throw.
    ASSERT_TRUE(std::holds_alternative<orvaned::Tokens>(loaded)) << std::get<std::string>(loaded);
    const auto& tokens = std::get<orvaned::Tokens>(loaded);
    EXPECT_EQ(tokens.size(), 3u);
    for (const auto& [secret, name, scope] :
         {std::tuple{"rrrrrrrrrrrrrrrr", "reader", orvaned::Scope::read},
          std::tuple{"oooooooooooooooo", "ops", orvaned::Scope::operate},
          std::tuple{"aaaaaaaaaaaaaaaa", "root", orvaned::Scope::admin}}) {
        const auto* t = tokens.find(secret);
        ASSERT_NE(t, nullptr) << name;
        EXPECT_EQ(t->name, name);
        EXPECT_EQ(t->scope, scope);
    }
    // Near misses: empty, one character short, one too many, a different case, and a token's name
    // in place of its secret.
    for (const char* wrong : {"", "rrrrrrrrrrrrrrr", "rrrrrrrrrrrrrrrrr", "Rrrrrrrrrrrrrrrr", "reader"}) {
        EXPECT_EQ(tokens.find(wrong), nullptr) << wrong;
    }
}

TEST_F(TokensFile, RefusesAFileOthersMayReadOrChange) {
    // The first four modes each add a single bit to 0600: group read, others read, group write,
    // others write. The owner keeps write access throughout, so the next round can rewrite the
    // file.
    for (const mode_t mode : std::initializer_list<mode_t>{0640, 0604, 0620, 0602, 0644}) {
        write("reader read rrrrrrrrrrrrrrrr\n", mode);
        auto loaded = orvaned::load_tokens(path);
        ASSERT_TRUE(std::holds_alternative<std::string>(loaded)) << std::oct << mode;
        EXPECT_NE(std::get<std::string>(loaded).find("chmod 600"), std::string::npos);
    }
}

TEST_F(TokensFile, RefusesBadLinesWithTheirNumberAndNeverTheSecret) {
    // Each expected text follows the path directly, which pins the line number too. Blank lines
    // count, so a bad line after one is reported as 2, and a duplicate is reported at its second
    // use.
    const std::pair<const char*, const char*> cases[] = {
        {"reader read\n", ":1: expected \"name scope secret\""},
        {"reader read rrrrrrrrrrrrrrrr extra\n", ":1: expected"},
        {"\nreader write rrrrrrrrrrrrrrrr\n", ":2: scope \"write\" is none of read, operate, admin"},
        {"reader read short\n", ":1: the secret of reader is shorter than 16 characters"},
        {"a read rrrrrrrrrrrrrrrr\na admin aaaaaaaaaaaaaaaa\n", ":2: the name a is used twice"},
        {"a read rrrrrrrrrrrrrrrr\nb admin rrrrrrrrrrrrrrrr\n", ":2: the secret of b is used by another"},
        // Names the log gives the gateway's own doings.
        {"gateway admin rrrrrrrrrrrrrrrr\n", ":1: the name gateway could be taken for the gateway's own"},
        {"\nmqtt:panel operate rrrrrrrrrrrrrrrr\n", ":2: the name mqtt:panel could be taken"},
        {"a: read rrrrrrrrrrrrrrrr\n", ":1: the name a: could be taken"},
        {"bad\x1b[2Kname read rrrrrrrrrrrrrrrr\n", ":1: a token's name is one word of printable characters"},
    };
    for (const auto& [text, says] : cases) {
        write(text);
        auto loaded = orvaned::load_tokens(path);
        ASSERT_TRUE(std::holds_alternative<std::string>(loaded)) << text;
        const auto& err = std::get<std::string>(loaded);
        EXPECT_NE(err.find(path.string() + says), std::string::npos) << err;
        // This matters most for the duplicate secret: the message may name token b, but not the
        // secret it shares.
        EXPECT_EQ(err.find("rrrrrrrrrrrrrrrr"), std::string::npos) << err;
    }
}

TEST_F(TokensFile, MissingFileSaysWhy) {
    auto loaded = orvaned::load_tokens(path);
    ASSERT_TRUE(std::holds_alternative<std::string>(loaded));
    EXPECT_EQ(std::get<std::string>(loaded), path.string() + ": No such file or directory");
}

// What SIGHUP's re-read hands to the loop: the new tokens, or why the old
// ones stay. Read off the loop, so the loop runs until the answer comes.
TEST_F(TokensFile, ReloadKeepsTheOldTokensForAnEmptyOrBadFile) {
    // (file text, mode, the tokens read or what the reason says)
    const struct {
        const char* text;
        mode_t mode;
        // Zero means a refusal is expected, and only then is the reason text compared.
        std::size_t tokens;
        const char* says;
    } cases[] = {
        {"reader read rrrrrrrrrrrrrrrr\nops operate oooooooooooooooo\n", 0600, 2, ""},
        {"", 0600, 0, ": no tokens in it; to revoke every token, stop the gateway"},
        {"# every token gone\n\n", 0600, 0, ": no tokens in it"},
        {"reader read rrrrrrrrrrrrrrrr\n", 0644, 0, "chmod 600"},
        {"broken\n", 0600, 0, ":1: expected"},
    };
    for (const auto& c : cases) {
        write(c.text, c.mode);
        boost::asio::io_context io;
        // Declared before the reload object, so it is destroyed after it; the callback holds a
        // reference to it.
        std::vector<std::variant<orvaned::Tokens, std::string>> got;
        orvaned::TokensReload reload(io, path, [&](std::variant<orvaned::Tokens, std::string> t) {
            got.push_back(std::move(t));
        });
        reload.start();
        reload.start();  // asked again while reading: read once more after
        // run_one_for returns 0 on timeout or when no work is left, so a missing answer ends the
        // loop and fails the size check instead of hanging.
        while (got.size() < 2 && io.run_one_for(std::chrono::seconds(10)) > 0) {
        }
        ASSERT_EQ(got.size(), 2u) << c.text;
        for (const auto& t : got) {
            if (c.tokens > 0) {
                ASSERT_TRUE(std::holds_alternative<orvaned::Tokens>(t)) << std::get<std::string>(t);
                EXPECT_EQ(std::get<orvaned::Tokens>(t).size(), c.tokens);
            } else {
                ASSERT_TRUE(std::holds_alternative<std::string>(t)) << c.text;
                EXPECT_NE(std::get<std::string>(t).find(path.string()), std::string::npos);
                EXPECT_NE(std::get<std::string>(t).find(c.says), std::string::npos) << std::get<std::string>(t);
            }
        }
    }
}

// The rules `orvaned token add` checks before it writes, the same as the
// file's reader.
TEST(Tokens, NamesAndScopes) {
    // An empty result means the name is fine. Bytes above 0x7f pass, as in the UTF-8 name, and '#'
    // is refused only at the start.
    for (const char* good : {"kiosk", "a-b.c_d", "zo\xc3\xab", "Node-RED", "x#"}) {
        EXPECT_EQ(orvaned::token_name_problem(good), "") << good;
    }
    for (const auto& [bad, says] : {std::pair{"", "one word"}, std::pair{"two words", "one word"},
                                    std::pair{"tab\there", "one word"}, std::pair{"del\x7f", "one word"},
                                    std::pair{"#x", "starts with '#'"}, std::pair{"gateway", "the gateway's own"},
                                    std::pair{"mqtt:x", "the gateway's own"}}) {
        EXPECT_NE(orvaned::token_name_problem(bad).find(says), std::string::npos) << bad;
    }
    EXPECT_EQ(orvaned::scope_named("operate"), orvaned::Scope::operate);
    // Matching is case-sensitive, and "root" serves as a token name above but is no scope.
    for (const char* bad : {"", "none", "Admin", "root"}) {
        EXPECT_EQ(orvaned::scope_named(bad), std::nullopt) << bad;
    }
}

TEST(Tokens, ConstantTimeEquality) {
    EXPECT_TRUE(orvaned::equal_constant_time("", ""));
    EXPECT_TRUE(orvaned::equal_constant_time("abc", "abc"));
    EXPECT_FALSE(orvaned::equal_constant_time("abc", "abd"));
    EXPECT_FALSE(orvaned::equal_constant_time("abc", "ab"));
    EXPECT_FALSE(orvaned::equal_constant_time("ab", "abc"));
    // The explicit length keeps the trailing NUL, making two characters against one; a comparison
    // that stopped at the NUL would call them equal.
    EXPECT_FALSE(orvaned::equal_constant_time(std::string("a\0", 2), "a"));
}

}  // namespace
