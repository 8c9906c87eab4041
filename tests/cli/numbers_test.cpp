// Reading command arguments: decimal or 0x hex, each kind in its range,
// nothing cut to 8 bits, no sign; and how odd input is shown in messages.
#include "command_argument.hpp"
#include "printable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvane::commands::Kind;
using orvane::commands::parse_argument;

// A row of the accepting table. The kind is part of it because the same text can be good for one
// kind and refused for another: "S" is 0x53 as a command, but no number as a relay.
struct Good {
    Kind kind;
    const char* text;
    int value;
};

TEST(ParseArgument, Accepts) {
    // A leading zero does not mean octal, so "010" is 10, and a long run of zeros does not count
    // as overflow. A lone letter stands for its ASCII code with its case kept, but a lone digit is
    // read as a number: the command "7" is 7, not the code of the character '7', which is 0x37.
    const Good cases[] = {
        {Kind::address, "0", 0},      {Kind::address, "255", 255},  {Kind::address, "0xff", 255},
        {Kind::address, "0XFF", 255}, {Kind::address, "0x0", 0},    {Kind::address, "010", 10},
        {Kind::value, "0xA5", 0xA5},  {Kind::relay, "1", 1},        {Kind::relay, "8", 8},
        {Kind::relay, "0x8", 8},      {Kind::channel, "1", 1},      {Kind::command, "S", 0x53},
        {Kind::command, "s", 0x73},   {Kind::command, "0x53", 0x53}, {Kind::command, "7", 7},
        {Kind::address, "00000000000000000000001", 1},
    };
    for (const Good& c : cases) {
        const auto r = parse_argument(c.kind, c.text);
        EXPECT_TRUE(r.ok()) << c.text << ": " << r.error;
        EXPECT_EQ(r.value, c.value) << c.text;
    }
}

// The last field is a fragment looked for anywhere in the message, so a row can pin the full
// sentence or just the reason.
struct Bad {
    Kind kind;
    const char* text;
    const char* says;
};

TEST(ParseArgument, RefusesWithWhatIsAllowed) {
    // Cut to 8 bits, 256 would pass as 0 and 0x1FF as 0xFF. A number too long for any integer type
    // must still be called out of range, not "not a number". The sign is looked at before the
    // digits, which is why "-" alone is refused for its sign.
    const Bad cases[] = {
        {Kind::address, "256", "out of range: an address is 0 to 255"},
        {Kind::address, "0x100", "out of range: an address is 0 to 255"},
        {Kind::address, "99999999999999999999999", "out of range"},
        {Kind::value, "0x1FF", "out of range: a value is 0 to 255"},
        {Kind::relay, "0", "out of range: a relay is 1 to 8"},
        {Kind::relay, "9", "out of range: a relay is 1 to 8"},
        {Kind::channel, "9", "a channel is 1 to 8"},
        {Kind::command, "256", "a command is 0 to 255 or one letter, such as S"},
        {Kind::command, "SS", "not a number"},
        {Kind::command, "@", "not a number"},
        {Kind::relay, "S", "not a number (decimal or 0x hex); a relay is 1 to 8"},
        {Kind::address, "", "not a number"},
        {Kind::address, "0x", "not a number"},
        {Kind::address, "1.5", "not a number"},
        {Kind::address, " 1", "not a number"},
        {Kind::address, "0b1", "not a number"},
        {Kind::address, "12abc", "not a number"},
        // A sign is no part of a number here, not even on zero.
        {Kind::address, "-0", "'-0' has a sign: numbers here have none; an address is 0 to 255"},
        {Kind::address, "-1", "has a sign"},
        {Kind::relay, "-3", "has a sign: numbers here have none; a relay is 1 to 8"},
        {Kind::address, "+1", "has a sign"},
        {Kind::value, "-0x0", "has a sign"},
        {Kind::address, "-", "has a sign"},
    };
    for (const Bad& c : cases) {
        const auto r = parse_argument(c.kind, c.text);
        EXPECT_FALSE(r.ok()) << '"' << c.text << "\" gave " << r.value;
        EXPECT_NE(r.error.find(c.says), std::string::npos) << '"' << c.text << "\": " << r.error;
    }
}

TEST(ParseArgument, QuotesOddInputHarmlessly) {
    const std::string text = std::string("\x1b[2J") + std::string(100, '7');
    const auto r = parse_argument(Kind::address, text);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error.find('\x1b'), std::string::npos);
    // Searching backwards from position 0 can match only at the very start, so this checks how the
    // message begins: a quote, then the escape byte written as four characters.
    EXPECT_EQ(r.error.rfind("'\\x1B[2J777", 0), 0u) << r.error;
    // The input is 104 bytes, and 107 characters once the escape byte is spelled out. With the
    // reason added it could not stay below 120, so the quoted text must have been shortened.
    EXPECT_LT(r.error.size(), 120u);
}

TEST(Printable, EscapesWhatCouldActOnATerminal) {
    struct Case {
        std::string text;
        std::size_t limit;
        const char* shown;
    };
    // The limit leaves text of exactly that length alone, and the dots come on top of it: "abcdef"
    // with 3 gives six characters. Bytes above ASCII are escaped one by one, so a two-byte letter
    // becomes two escapes. A backslash passes through unchanged, or printing a result again would
    // alter it. The length given with "\x00\x7f" keeps the zero byte from ending the string.
    const Case cases[] = {
        {"/dev/ttyUSB0", std::string::npos, "/dev/ttyUSB0"},
        {"/dev/\x1b[31mred", std::string::npos, "/dev/\\x1B[31mred"},
        {"a\nb\r\tc", std::string::npos, "a\\x0Ab\\x0D\\x09c"},
        {std::string("\x00\x7f", 2), std::string::npos, "\\x00\\x7F"},
        {"caf\xc3\xa9", std::string::npos, "caf\\xC3\\xA9"},
        {"abcdef", 3, "abc..."},
        {"abc", 3, "abc"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvane::commands::printable(c.text, c.limit), c.shown);
        // What it returns is printable already.
        EXPECT_EQ(orvane::commands::printable(c.shown), c.shown);
    }
}

} // namespace
