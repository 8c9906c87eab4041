// The tokens file: what is accepted, every refusal, and lookups.
#include "tokens.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <fstream>

namespace {

class TokensFile : public testing::Test {
public:
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("orvaned-tokens-" + std::to_string(::getpid()) + "-" +
                                  testing::UnitTest::GetInstance()->current_test_info()->name());

    void write(const std::string& text, mode_t mode = 0600) {
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
    }
    void TearDown() override { std::filesystem::remove(path); }
};

TEST_F(TokensFile, ReadsNamesScopesAndSecrets) {
    write("# comment\n\nreader read rrrrrrrrrrrrrrrr\n  ops   operate oooooooooooooooo  \nroot admin aaaaaaaaaaaaaaaa\n");
    auto loaded = orvaned::load_tokens(path);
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
    for (const char* wrong : {"", "rrrrrrrrrrrrrrr", "rrrrrrrrrrrrrrrrr", "Rrrrrrrrrrrrrrrr", "reader"}) {
        EXPECT_EQ(tokens.find(wrong), nullptr) << wrong;
    }
}

TEST_F(TokensFile, RefusesAFileOthersMayReadOrChange) {
    for (const mode_t mode : std::initializer_list<mode_t>{0640, 0604, 0620, 0602, 0644}) {
        write("reader read rrrrrrrrrrrrrrrr\n", mode);
        auto loaded = orvaned::load_tokens(path);
        ASSERT_TRUE(std::holds_alternative<std::string>(loaded)) << std::oct << mode;
        EXPECT_NE(std::get<std::string>(loaded).find("chmod 600"), std::string::npos);
    }
}

TEST_F(TokensFile, RefusesBadLinesWithTheirNumberAndNeverTheSecret) {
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
    };
    for (const auto& [text, says] : cases) {
        write(text);
        auto loaded = orvaned::load_tokens(path);
        ASSERT_TRUE(std::holds_alternative<std::string>(loaded)) << text;
        const auto& err = std::get<std::string>(loaded);
        EXPECT_NE(err.find(path.string() + says), std::string::npos) << err;
        EXPECT_EQ(err.find("rrrrrrrrrrrrrrrr"), std::string::npos) << err;
    }
}

TEST_F(TokensFile, MissingFileSaysWhy) {
    auto loaded = orvaned::load_tokens(path);
    ASSERT_TRUE(std::holds_alternative<std::string>(loaded));
    EXPECT_EQ(std::get<std::string>(loaded), path.string() + ": No such file or directory");
}

TEST(Tokens, ConstantTimeEquality) {
    EXPECT_TRUE(orvaned::equal_constant_time("", ""));
    EXPECT_TRUE(orvaned::equal_constant_time("abc", "abc"));
    EXPECT_FALSE(orvaned::equal_constant_time("abc", "abd"));
    EXPECT_FALSE(orvaned::equal_constant_time("abc", "ab"));
    EXPECT_FALSE(orvaned::equal_constant_time("ab", "abc"));
    EXPECT_FALSE(orvaned::equal_constant_time(std::string("a\0", 2), "a"));
}

}  // namespace
