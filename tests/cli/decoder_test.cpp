// The frame decoder: commands back out of any split of the stream, damage
// reported without losing the frames around it.
#include "decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using orvane::DecodedEvent;

Bytes packet(int a, int c, int p) {
    const orvane::Packet pk = orvane::packet(a, c, p);
    return Bytes(pk.begin(), pk.end());
}

Bytes frames(int a, int c, int p, int copies) {
    const orvane::Frame f = orvane::frame(a, c, p);
    Bytes out;
    for (int i = 0; i < copies * 5; ++i) {
        out.push_back(f[static_cast<std::size_t>(i % 5)]);
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// One event as text: "cmd 01 53 33 x6", "bad 0D 01 53 33 6D",
// "partial 0D 01", "stray AA BB".
std::string show(const DecodedEvent& e) {
    std::string out;
    char buf[16];
    switch (e.kind) {
    case DecodedEvent::Kind::command:
        std::snprintf(buf, sizeof buf, "cmd %02X %02X %02X x%u", e.address, e.command, e.parameter, e.repeats);
        return buf;
    case DecodedEvent::Kind::bad_checksum: out = "bad"; break;
    case DecodedEvent::Kind::partial_frame: out = "partial"; break;
    case DecodedEvent::Kind::stray_bytes: out = "stray"; break;
    }
    for (std::size_t i = 0; i < e.size; ++i) {
        std::snprintf(buf, sizeof buf, " %02X", e.bytes[i]);
        out += buf;
    }
    return out;
}

// Feeds `stream` in pieces cut at `cuts`, then flushes.
std::vector<std::string> decode(const Bytes& stream, const std::vector<std::size_t>& cuts = {}) {
    orvane::Decoder d;
    std::vector<std::string> out;
    auto sink = [&](const DecodedEvent& e) { out.push_back(show(e)); };
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        d.feed(std::span(stream).subspan(from, cut - from), sink);
        from = cut;
    }
    d.feed(std::span(stream).subspan(from), sink);
    d.flush(sink);
    return out;
}

struct Case {
    const char* name;
    // cppcheck-suppress unusedStructMember ; read through the table below
    Bytes stream;
    // cppcheck-suppress unusedStructMember
    std::vector<std::string> events;
};

// 0x0D as data: address, command and parameter 0x0D; and a frame whose
// checksum is 0x0D (1 + 0x53 + 0x92 = 0xE6 = 0xF3 - 0x0D).
const Bytes all_cr = packet(0x0D, 0x0D, 0x0D);
const Bytes cr_checksum = packet(1, 'S', 0x92);

const std::vector<Case> cases = {
    {"one_packet", packet(1, 'S', '3'), {"cmd 01 53 33 x6"}},
    {"garbage_before", cat({{0xAA, 0xBB, 0x00}, packet(1, 'S', '3')}), {"stray AA BB 00", "cmd 01 53 33 x6"}},
    {"garbage_between",
     cat({packet(1, 'S', '3'), {0xFF, 0x42}, packet(2, 'B', 0xA5)}),
     {"cmd 01 53 33 x6", "stray FF 42", "cmd 02 42 A5 x6"}},
    {"garbage_with_start_byte_between",
     cat({packet(1, 'S', '3'), {0xAA, 0x0D, 0xBB}, packet(2, 'B', 0xA5)}),
     {"cmd 01 53 33 x6", "stray AA", "partial 0D BB", "cmd 02 42 A5 x6"}},
    {"garbage_after", cat({packet(0, 'E', 0), {0x0D, 0x00, 0x45}}), {"cmd 00 45 00 x6", "partial 0D 00 45"}},
    {"wrong_checksum_in_a_packet",
     cat({frames(1, 'S', '3', 2), {0x0D, 0x01, 0x53, 0x33, 0x6D}, frames(1, 'S', '3', 3), packet(1, 'S', '3')}),
     {"bad 0D 01 53 33 6D", "cmd 01 53 33 x5", "cmd 01 53 33 x6"}},
    {"wrong_checksum_alone", Bytes{0x0D, 0x02, 0x54, 0x38, 0x00}, {"bad 0D 02 54 38 00"}},
    {"byte_lost_in_a_frame",
     cat({frames(1, 'T', '2', 3), {0x0D, 0x01, 0x54, 0x6C}, frames(1, 'T', '2', 2), packet(2, 'T', '2')}),
     {"partial 0D 01 54 6C", "cmd 01 54 32 x5", "cmd 02 54 32 x6"}},
    {"fewer_than_six_then_quiet", frames(3, 'C', '1', 4), {"cmd 03 43 31 x4"}},
    {"fewer_than_six_then_another",
     cat({frames(3, 'C', '1', 2), packet(3, 'S', '1')}),
     {"cmd 03 43 31 x2", "cmd 03 53 31 x6"}},
    {"same_command_twice", cat({packet(1, 'S', '3'), packet(1, 'S', '3')}), {"cmd 01 53 33 x6", "cmd 01 53 33 x6"}},
    {"seven_copies", frames(1, 'S', '3', 7), {"cmd 01 53 33 x6", "cmd 01 53 33 x1"}},
    {"start_byte_as_data", cat({all_cr, cr_checksum, all_cr}),
     {"cmd 0D 0D 0D x6", "cmd 01 53 92 x6", "cmd 0D 0D 0D x6"}},
    {"damaged_frame_before_start_byte_data",
     cat({{0x0D, 0x01, 0x53, 0x33, 0x00}, all_cr}),
     {"bad 0D 01 53 33 00", "cmd 0D 0D 0D x6"}},
    {"cut_frame_before_start_byte_data", cat({{0x0D, 0x01}, all_cr}), {"partial 0D 01", "cmd 0D 0D 0D x6"}},
    {"lone_start_byte_before_start_byte_data", cat({{0x0D}, all_cr}), {"partial 0D", "cmd 0D 0D 0D x6"}},
    {"damaged_frame_holding_start_byte",
     cat({{0x0D, 0x0D, 0x01, 0x02, 0x03}, packet(1, 'S', '3')}),
     {"bad 0D 0D 01 02 03", "cmd 01 53 33 x6"}},
    {"cut_frame_before_checksum_start_byte",
     cat({{0x0D, 0x01, 0x53}, cr_checksum}),
     {"partial 0D 01 53", "cmd 01 53 92 x6"}},
    {"only_garbage", Bytes{0x01, 0x02, 0x0D, 0x0D}, {"stray 01 02", "partial 0D 0D"}},
};

// Test names show the case, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DecoderCases : public ::testing::TestWithParam<Case> {};

TEST_P(DecoderCases, WholeStream) { EXPECT_EQ(decode(GetParam().stream), GetParam().events); }

TEST_P(DecoderCases, EverySplitPoint) {
    const Bytes& s = GetParam().stream;
    for (std::size_t cut = 0; cut <= s.size(); ++cut) {
        EXPECT_EQ(decode(s, {cut}), GetParam().events) << "cut at " << cut;
    }
}

TEST_P(DecoderCases, ByteByByte) {
    const Bytes& s = GetParam().stream;
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < s.size(); ++i) {
        cuts.push_back(i);
    }
    EXPECT_EQ(decode(s, cuts), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(Streams, DecoderCases, ::testing::ValuesIn(cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Decoder, QuietLineEndsARun) {
    orvane::Decoder d;
    std::vector<std::string> out;
    auto sink = [&](const DecodedEvent& e) { out.push_back(show(e)); };
    const Bytes three = frames(1, 'S', '3', 3);
    d.feed(three, sink);
    d.flush(sink);
    d.feed(three, sink);
    d.flush(sink);
    EXPECT_EQ(out, (std::vector<std::string>{"cmd 01 53 33 x3", "cmd 01 53 33 x3"}));
}

TEST(Decoder, ReportsAPacketAsSoonAsItIsComplete) {
    orvane::Decoder d;
    std::vector<std::string> out;
    d.feed(packet(1, 'S', '3'), [&](const DecodedEvent& e) { out.push_back(show(e)); });
    EXPECT_EQ(out, std::vector<std::string>{"cmd 01 53 33 x6"});
}

TEST(Decoder, LongNoiseComesInPiecesWithNothingLost) {
    const Bytes noise(40, 0xAA);
    orvane::Decoder d;
    std::size_t total = 0;
    std::uint64_t next_offset = 0;
    auto sink = [&](const DecodedEvent& e) {
        ASSERT_EQ(e.kind, DecodedEvent::Kind::stray_bytes);
        EXPECT_EQ(e.offset, next_offset);
        next_offset += e.size;
        total += e.size;
    };
    d.feed(noise, sink);
    d.flush(sink);
    EXPECT_EQ(total, noise.size());
}

TEST(Decoder, EventsCarryTheFieldsAndTheOffset) {
    orvane::Decoder d;
    std::vector<DecodedEvent> out;
    auto sink = [&](const DecodedEvent& e) { out.push_back(e); };
    d.feed(cat({{0x55, 0x66}, {0x0D, 0x02, 0x42, 0xA5, 0x0B}, packet(2, 'B', 0xA5)}), sink);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].offset, 0u);
    EXPECT_EQ(out[1].kind, DecodedEvent::Kind::bad_checksum);
    EXPECT_EQ(out[1].offset, 2u);
    EXPECT_EQ(out[1].address, 0x02);
    EXPECT_EQ(out[1].command, 0x42);
    EXPECT_EQ(out[1].parameter, 0xA5);
    EXPECT_EQ(out[1].checksum, 0x0B);
    EXPECT_EQ(out[2].kind, DecodedEvent::Kind::command);
    EXPECT_EQ(out[2].offset, 7u);
    EXPECT_EQ(out[2].checksum, 0x0A);
    EXPECT_EQ(out[2].repeats, 6u);
}

// What the library sends comes back out, whatever lies between packets and
// however the reads fall. The noise holds no start byte, so that it cannot
// by chance form a frame with the bytes after it.
TEST(Decoder, LibraryPacketsSurviveNoiseAndRandomReads) {
    struct Sent {
        int a, c, p;
    };
    const std::vector<Sent> sent = {{1, 'S', '1'}, {1, 'S', '1'}, {2, 'T', '8'}, {1, 'C', '1'}, {0, 'E', 0},
                                    {2, 'B', 0x0D}, {0x0D, 'A', 0x0D}, {0, 'D', 0}, {7, 0x00, 0xFF}};
    std::mt19937 rng(4);
    for (int round = 0; round < 200; ++round) {
        Bytes stream;
        std::vector<std::string> want;
        for (const Sent& s : sent) {
            const int noise = static_cast<int>(rng() % 4);
            for (int i = 0; i < noise; ++i) {
                std::uint8_t b = static_cast<std::uint8_t>(rng());
                stream.push_back(b == 0x0D ? 0x0E : b);
            }
            const Bytes p = packet(s.a, s.c, s.p);
            stream.insert(stream.end(), p.begin(), p.end());
            char buf[32];
            std::snprintf(buf, sizeof buf, "cmd %02X %02X %02X x6", s.a, s.c, s.p);
            want.push_back(buf);
        }
        std::vector<std::size_t> cuts;
        for (std::size_t at = rng() % 40; at < stream.size(); at += 1 + rng() % 40) {
            cuts.push_back(at);
        }
        const std::vector<std::string> events = decode(stream, cuts);
        std::vector<std::string> commands;
        std::copy_if(events.begin(), events.end(), std::back_inserter(commands),
                     [](const std::string& e) { return e.rfind("cmd", 0) == 0; });
        ASSERT_EQ(commands, want) << "round " << round;
    }
}

TEST(Decoder, NamesAndRelays) {
    EXPECT_STREQ(orvane::command_name('S'), "set relay");
    EXPECT_STREQ(orvane::command_name('E'), "emergency stop");
    EXPECT_EQ(orvane::command_name('Z'), nullptr);
    struct {
        std::uint8_t command, parameter;
        int relay;
    } const relays[] = {{'S', '1', 1}, {'C', '8', 8}, {'T', '4', 4}, {'S', '0', 0},
                        {'S', '9', 0}, {'S', 3, 0},   {'B', '3', 0}, {'A', '3', 0}};
    for (const auto& r : relays) {
        EXPECT_EQ(orvane::relay_of(r.command, r.parameter), r.relay) << r.command << " " << int(r.parameter);
    }
}

} // namespace
