// Files read whole (tokens, password, CA): what is not a small regular file
// is refused from its status, before anything is read; and the limits of
// the file descriptors.
#include "http/descriptor_limit.hpp"
#include "config/file_text.hpp"
#include "config/tokens.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

namespace {

namespace fs = std::filesystem;

// Each test gets a directory named after the process and the test, so tests running in parallel do
// not touch each other's files. The name is formed while the fixture is constructed, which gtest
// does afresh for each test.
class SmallFiles : public testing::Test {
public:
    fs::path dir = fs::temp_directory_path() /
                   ("orvaned-files-" + std::to_string(::getpid()) + "-" +
                    testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }

    // The default mode 0600 satisfies the owner-only check. The mode is set by chmod after
    // writing, because the umask would otherwise alter the mode of a new file.
    fs::path file(const std::string& name, const std::string& text, mode_t mode = 0600) {
        fs::path p = dir / name;
        // The temporary stream is closed at the end of this statement, so the whole text is in the
        // file before a test reads it.
        std::ofstream(p) << text;
        ::chmod(p.c_str(), mode);
        return p;
    }
};

TEST_F(SmallFiles, RefusesWhatIsNotASmallRegularFileWithoutReadingIt) {
    // Nobody writes to this FIFO, so an ordinary blocking open for reading would wait for ever.
    // The refusal has to come before such an open.
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::chmod(dir.c_str(), 0700);
    // One byte over the limit of 1024 passed below.
    const std::string big(1025, 'x');
    // (path, what the refusal says)
    const struct {
        fs::path path;
        std::string says;
    } cases[] = {
        {"/dev/zero", "a character device, not a regular file; a test file must be a plain file"},
        {"/dev/null", "a character device"},
        {fifo, "a FIFO, not a regular file"},
        {dir, "a directory, not a regular file"},
        {file("big", big), "1025 bytes; a test file may have at most 1 KiB"},
        {file("others", "x", 0604), "the group or others may read or change it; allow its owner only (chmod 600"},
        {dir / "missing", "No such file or directory"},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        // The last argument asks for the owner-only check, which is what refuses the file with
        // mode 0604. The next test leaves it out and reads a file with mode 0644.
        const auto got = orvaned::read_small_file(c.path, 1024, "a test file", true);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.path;
        EXPECT_EQ(got.text, "") << c.path;
        // A match at position 0 means the message starts with the path, so whoever reads it knows
        // which file to correct.
        EXPECT_EQ(got.error.rfind(c.path.string() + ": ", 0), 0u) << got.error;
        EXPECT_NE(got.error.find(c.says), std::string::npos) << got.error;
    }
}

TEST_F(SmallFiles, ReadsARegularFileUpToItsLimit) {
    // Exactly 1024 bytes, since the limit itself is still allowed.
    const std::string full(1024, 'y');
    const auto got = orvaned::read_small_file(file("full", full, 0644), 1024, "a test file");
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.text, full);
    const auto secret = orvaned::read_secret_file(file("secret", "s3cret\n"), 1024, "a test file");
    EXPECT_EQ(secret.error, "");
    // The trailing newline is dropped: seven bytes in the file give a secret of six.
    EXPECT_EQ(secret.secret, "s3cret");
}

TEST_F(SmallFiles, TheTokensFileHasItsLimit) {
    const std::string line = "reader read rrrrrrrrrrrrrrrr\n";
    std::string text = line;
    // Pads the text to one byte past the limit.
    text.resize(orvaned::tokens_file_max_bytes + 1, '#');
    auto loaded = orvaned::load_tokens(file("tokens", text));
    ASSERT_TRUE(std::holds_alternative<std::string>(loaded));
    EXPECT_NE(std::get<std::string>(loaded).find("a tokens file may have at most 1 MiB"), std::string::npos)
        << std::get<std::string>(loaded);
    // A character device reports no useful size, so this refusal has to rest on the file's type
    // and not on the limit.
    loaded = orvaned::load_tokens("/dev/zero");
    ASSERT_TRUE(std::holds_alternative<std::string>(loaded));
    EXPECT_NE(std::get<std::string>(loaded).find("/dev/zero: a character device"), std::string::npos);
}

TEST(DescriptorLimit, RaisesTheSoftLimitOrSaysWhatToDo) {
    // 256 is max_connections, as the refusal's text below shows, and the last number counts ports.
    // The total is 256 + 64 + own + 2 * per_port.
    const orvaned::DescriptorsNeeded needed{256, 64, 2};
    const std::uint64_t total = needed.total();
    ASSERT_EQ(total, 256u + 64 + orvaned::DescriptorsNeeded::own + 2 * orvaned::DescriptorsNeeded::per_port);
    constexpr auto unlimited = std::numeric_limits<std::uint64_t>::max();
    // (soft, hard, the soft limit to run with, or 0 when refused)
    const struct {
        // A `runs_with` of 0 marks a refusal; it is not a limit to set.
        std::uint64_t soft, hard, runs_with;
    } cases[] = {
        {1024, 1024, 1024},        // enough: left as it is
        {total, total, total},     // just enough
        {256, 8192, total},        // raised to what is needed, not to the hard limit
        {256, unlimited, total},
        {256, total - 1, 0},       // the hard limit is too low
        {100, 100, 0},
    };
    for (const auto& c : cases) {
        // The limits are passed in as plain numbers, so the cases do not depend on those the test
        // process runs under.
        const auto got = orvaned::soft_limit_for(needed, c.soft, c.hard);
        if (c.runs_with != 0) {
            // Stops here on the wrong alternative, since std::get would throw on it.
            ASSERT_TRUE(std::holds_alternative<std::uint64_t>(got)) << c.soft << " " << c.hard;
            EXPECT_EQ(std::get<std::uint64_t>(got), c.runs_with);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.soft << " " << c.hard;
            const auto& why = std::get<std::string>(got);
            EXPECT_NE(why.find("max_connections = 256 needs " + std::to_string(total) + " file descriptors"),
                      std::string::npos)
                << why;
            EXPECT_NE(why.find("can be raised to " + std::to_string(c.hard) + " only"), std::string::npos) << why;
            EXPECT_NE(why.find("LimitNOFILE="), std::string::npos) << why;
        }
    }
    // Lowering max_connections is offered only where it would do.
    const auto low = std::get<std::string>(orvaned::soft_limit_for(needed, 100, 100));
    EXPECT_EQ(low.find("lower max_connections"), std::string::npos) << low;
    const auto some = std::get<std::string>(orvaned::soft_limit_for(needed, 300, 300));
    // What remains after everything but connections is paid for: total - 256 is 64 + own + 2 *
    // per_port, so of 300 descriptors 236 - own - 2 * per_port are left for connections.
    EXPECT_NE(some.find("lower max_connections to " + std::to_string(300 - (total - 256))), std::string::npos)
        << some;
}

}  // namespace
