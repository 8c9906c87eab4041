// The frame decoder: commands back out of any split of the stream, damage
// reported without losing the frames around it, the quiet line ending a run,
// and two readings of the same bytes never passed off as one.
#include "decoder.hpp"
#include "decoder_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using orvane::DecodedEvent;
using orvane::Decoder;
using Time = Decoder::Clock::time_point;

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

// "0D01" -> {0x0D, 0x01}.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

Bytes cut_last(Bytes b) {
    b.pop_back();
    return b;
}

// One event as text: "cmd 01 53 33 x6", "cmd 0D 5D 53 x6 or 5D 53 36",
// "bad 0D 01 53 33 6D", "partial 0D 01", "stray AA BB".
std::string show(const DecodedEvent& e) {
    std::string out;
    char buf[32];
    switch (e.kind) {
    case DecodedEvent::Kind::command:
        std::snprintf(buf, sizeof buf, "cmd %02X %02X %02X x%u", e.address, e.command, e.parameter, e.repeats);
        out = buf;
        for (std::size_t i = 0; i < e.other_count; ++i) {
            const orvane::Frame& f = e.others[i];
            std::snprintf(buf, sizeof buf, " or %02X %02X %02X", f[1], f[2], f[3]);
            out += buf;
        }
        return out + (e.ambiguous && e.other_count == 0 ? " ambiguous" : "");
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

struct Collect : orvane::DecoderSink {
    std::vector<DecodedEvent> events;
    std::vector<std::string> text;
    void on_event(const DecodedEvent& e) override {
        events.push_back(e);
        text.push_back(show(e));
    }
};

const Time t0{};

// Feeds `stream` in pieces cut at `cuts`, all at one moment, then ends it.
std::vector<std::string> decode(const Bytes& stream, const std::vector<std::size_t>& cuts = {}) {
    Collect out;
    Decoder d(out);
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        d.feed(std::span(stream).subspan(from, cut - from), t0);
        from = cut;
    }
    d.feed(std::span(stream).subspan(from), t0);
    d.finish();
    return out.text;
}

struct Case {
    const char* name;
    // cppcheck-suppress unusedStructMember ; read through the table below
    Bytes stream;
    // cppcheck-suppress unusedStructMember
    std::vector<std::string> events;
};

// 0x0D as data: address, command and parameter 0x0D; and frames whose
// checksum is 0x0D (1 + 0x53 + 0x92 = 0xE6 = 0xF3 - 0x0D; set relay 6 on
// address 93), which read one byte earlier as frames with address 0x0D.
const Bytes all_cr = packet(0x0D, 0x0D, 0x0D);
const Bytes cr_checksum = packet(1, 'S', 0x92);
const Bytes relay6_at_93 = packet(93, 'S', '6');
const Bytes before = packet(1, 'S', '3'); // so that what follows is not right after a pause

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

    // Two alignments of the same bytes. A stray 0x0D before a packet whose
    // checksum is 0x0D reads as six frames with address 0x0D and a stray
    // 0x0D after them: nothing tells which, so it is marked.
    {"stray_start_byte_then_quiet",
     cat({before, {0x0D}, relay6_at_93}),
     {"cmd 01 53 33 x6", "partial 0D", "cmd 5D 53 36 x6 or 0D 5D 53"}},
    {"stray_start_byte_then_another_packet",
     cat({before, {0x0D}, relay6_at_93, packet(2, 'T', '2')}),
     {"cmd 01 53 33 x6", "partial 0D", "cmd 5D 53 36 x6 or 0D 5D 53", "cmd 02 54 32 x6"}},
    {"stray_start_byte_after_an_address_13_packet",
     cat({before, packet(13, 'C', '1'), {0x0D}, packet(2, 'T', '2')}),
     {"cmd 01 53 33 x6", "partial 0D", "cmd 43 31 72 x6 or 0D 43 31", "cmd 02 54 32 x6"}},
    {"stray_start_byte_then_the_packet_three_times",
     cat({before, {0x0D}, relay6_at_93, relay6_at_93, relay6_at_93}),
     {"cmd 01 53 33 x6", "partial 0D", "cmd 5D 53 36 x6 or 0D 5D 53", "cmd 5D 53 36 x6 or 0D 5D 53",
      "cmd 5D 53 36 x6 or 0D 5D 53"}},
    {"two_stray_bytes_leave_no_reading_clean",
     cat({before, {0x0D}, relay6_at_93, {0x0D}}),
     {"cmd 01 53 33 x6", "cmd 0D 5D 53 x6 or 5D 53 36", "partial 0D 0D"}},
    // Without a stray byte the packet's own reading leaves nothing over.
    {"checksum_13_between_packets",
     cat({before, relay6_at_93, packet(2, 'T', '2')}),
     {"cmd 01 53 33 x6", "cmd 5D 53 36 x6", "cmd 02 54 32 x6"}},
    {"address_13_between_packets",
     cat({before, packet(13, 'C', '1'), packet(2, 'T', '2')}),
     {"cmd 01 53 33 x6", "cmd 0D 43 31 x6", "cmd 02 54 32 x6"}},
    // Sent twice back to back, both readings go on for as long as the
    // repetition does; its end tells.
    {"address_13_twice", cat({before, packet(13, 'S', '1'), packet(13, 'S', '1')}),
     {"cmd 01 53 33 x6", "cmd 0D 53 31 x6", "cmd 0D 53 31 x6"}},
    {"checksum_13_twice", cat({before, relay6_at_93, relay6_at_93, packet(2, 'T', '2')}),
     {"cmd 01 53 33 x6", "cmd 5D 53 36 x6", "cmd 5D 53 36 x6", "cmd 02 54 32 x6"}},
    // Two noise bytes that make a valid frame with the packet's first three:
    // as many bytes over either way, but one copy against six.
    {"noise_that_makes_a_frame_with_the_packet",
     cat({before, {0x0D, 0xA2}, packet(2, 'B', 0xA5)}),
     {"cmd 01 53 33 x6", "partial 0D A2", "cmd 02 42 A5 x6"}},
    // Right after a pause (here the start of the stream) a host's packet
    // begins: where nothing else tells, the frame there is shown, marked.
    {"after_a_pause_the_frame_there_is_shown", cat({{0x0D}, relay6_at_93}),
     {"cmd 0D 5D 53 x6 or 5D 53 36", "partial 0D"}},
    {"after_a_pause_a_packet_that_lost_its_last_byte",
     cut_last(relay6_at_93),
     {"partial 0D 5D 53 36", "cmd 5D 53 36 x5 or 0D 5D 53"}},
    {"after_a_pause_fewer_bytes_over_still_win",
     cat({{0x0D, 0xA2}, packet(2, 'B', 0xA5)}),
     {"partial 0D A2", "cmd 02 42 A5 x6"}},
    // Noise 0D CC, then 0D 0D 0D 0D CC six times and a packet whose frame
    // begins 0D 0D 0D: read from the noise, the frame repeats a seventh
    // time into the next packet, which then lost a copy. Its seven copies
    // do not outweigh that: as many bytes are left over either way.
    {"a_seventh_copy_read_into_the_next_packet", cat({before, {0x0D, 0xCC}, all_cr, packet(13, 13, 0x1C)}),
     {"cmd 01 53 33 x6", "partial 0D CC", "cmd 0D 0D 0D x6 or CC 0D 0D", "cmd 0D 0D 1C x6"}},
    {"a_seventh_copy_read_into_the_next_packet_after_a_pause", cat({{0x0D, 0xCC}, all_cr, packet(13, 13, 0x1C)}),
     {"cmd CC 0D 0D x6 or 0D 0D 0D", "partial 0D CC", "cmd 0D 0D 1C x6"}},
    // What is left of a frame, 0D 0D CC, then a long repetition of a frame
    // that reads at four alignments (0D 0D CC 0D 0D; 0D 0D 0D 0D CC...):
    // the first five bytes are a valid frame too, but the repetition
    // starts at their fourth byte.
    {"a_repetition_that_starts_inside_a_frame", cat({{0x0D, 0x0D, 0xCC}, frames(0x0D, 0xCC, 0x0D, 8)}),
     {"partial 0D 0D CC", "cmd 0D CC 0D x6", "cmd 0D CC 0D x2"}},
    {"a_repetition_that_starts_inside_a_frame_not_after_a_pause",
     cat({before, {0x0D, 0x0D, 0xCC}, frames(0x0D, 0xCC, 0x0D, 8)}),
     {"cmd 01 53 33 x6", "partial 0D 0D CC", "cmd 0D CC 0D x6", "cmd 0D CC 0D x2"}},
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

TEST_P(DecoderCases, EventsNameTheStreamsOwnBytes) {
    const Bytes& s = GetParam().stream;
    for (const DecodedEvent& e : orvane::decoder_check::decode(s, s.size(), 0)) {
        EXPECT_EQ(orvane::decoder_check::fault(e, s), "") << show(e) << " at " << e.offset;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, DecoderCases, ::testing::ValuesIn(cases),
                         [](const auto& p) { return std::string(p.param.name); });

// Streams the fuzz target found, with the reads and the pauses it fed them
// in: long runs of 0x0D and 0xCC, where frames overlap at several
// alignments (0D 0D 0D 0D CC and each of its rotations add up). Every event
// must name the stream's own bytes at its offset and be consistent with
// them, and no size of reads may change the events.
struct Found {
    const char* name;
    const char* stream; // in hex
    std::size_t step;   // the size of the reads
    std::size_t burst;  // the line goes quiet after every `burst` bytes; 0: never
};

const std::vector<Found> found = {
    {"a_frame_before_a_repetition_from_its_fourth_byte",
     "650D004400AF0D004400AF0D0D0DCC0D0DFA464600AF0D0000000000000000000000000707CC0D0D0D0DCC0D0D0D0D0D"
     "CC0D0D0DCC0D0D0D0D00FFFF7EFD9AE231DE0D0DCC0D0DCC0D0D0D0DCC0D0D0D0DCC0D0D0D0DCC0D0D0D0DCC0D0D0D0D"
     "CC0D0D0D0DCC0D0D0D0DCC0D0D0D0DCC0D0D0DCC0D0D0D000D0D0D0D0D0D0D0D0DCC0D0D0D000D0D0D0D0D0D0D0000AF"
     "0D0D0DCC0D0DFA0DCC0D0D0D0DCC0D0D0D0DCC0D01",
     2, 0},
    {"the_same_with_pauses",
     "FFFF30FFCC0D0D0D0DCC0D0D0D0DCC0D000D0D0D0D0D0D0DCC0D0D0D0DCC0D0D0D0D0DCC0D0D0D0DCC0D0D0D0DCC0D0D"
     "0D0D0D000D0D0D0D0D0D0DCC0D0D0D0DCC0D0D0D0D0DCC0D0D0D0DCC0D0D0D0DCC0D0D0D0DCC0D0D0D0DCC0D0D0D0DCC"
     "0D0D0D0DCC0D0D0D0DCC0D0D0DCC0D0D0D0DCC0D0D0D0DCC0D0D0D0DCC",
     14, 63},
};

TEST(Decoder, FoundStreamsComeOutConsistentHoweverTheyAreRead) {
    namespace check = orvane::decoder_check;
    for (const Found& f : found) {
        SCOPED_TRACE(f.name);
        const Bytes s = hex(f.stream);
        const std::vector<DecodedEvent> whole = check::decode(s, s.size(), f.burst);
        for (const DecodedEvent& e : whole) {
            EXPECT_EQ(check::fault(e, s), "") << show(e) << " at " << e.offset;
        }
        for (const std::size_t step : {f.step, std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
            const std::vector<DecodedEvent> split = check::decode(s, step, f.burst);
            ASSERT_EQ(split.size(), whole.size()) << "reads of " << step;
            for (std::size_t i = 0; i < whole.size(); ++i) {
                EXPECT_TRUE(check::same(split[i], whole[i]))
                    << "reads of " << step << ": " << show(split[i]) << " at " << split[i].offset << ", not "
                    << show(whole[i]) << " at " << whole[i].offset;
            }
        }
    }
}

TEST(Decoder, ReportsAPacketAsSoonAsItIsComplete) {
    Collect out;
    Decoder d(out);
    d.feed(packet(1, 'S', '3'), t0);
    EXPECT_EQ(out.text, std::vector<std::string>{"cmd 01 53 33 x6"});
}

TEST(Decoder, AQuietLineEndsARunAndAStalledReaderDoesNot) {
    Collect out;
    Decoder d(out);
    EXPECT_FALSE(d.deadline());
    const Bytes three = frames(1, 'S', '3', 3);
    d.feed(three, t0);
    ASSERT_EQ(d.deadline(), t0 + Decoder::quiet_gap);
    d.idle(t0 + Decoder::quiet_gap - 1ms);
    EXPECT_TRUE(out.text.empty()) << "ended before the gap";
    d.idle(t0 + Decoder::quiet_gap);
    EXPECT_EQ(out.text, std::vector<std::string>{"cmd 01 53 33 x3"});
    EXPECT_FALSE(d.deadline());

    // Read ten seconds later without a call to idle(): the bytes may have
    // waited unread, so the run goes on.
    out.text.clear();
    const Time t1 = t0 + 1s;
    d.feed(three, t1);
    d.feed(three, t1 + 10s);
    EXPECT_EQ(out.text, std::vector<std::string>{"cmd 01 53 33 x6"});
    // Nothing held, but the next pause still counts.
    EXPECT_EQ(d.deadline(), t1 + 10s + Decoder::quiet_gap);
}

TEST(Decoder, APauseMakesTheNextFrameTheFirstOfABurst) {
    // stray_start_byte_then_quiet, with and without a pause before the
    // stray 0x0D.
    const Bytes after = cat({{0x0D}, relay6_at_93});
    for (const bool pause : {false, true}) {
        Collect out;
        Decoder d(out);
        d.feed(before, t0);
        if (pause) {
            d.idle(t0 + Decoder::quiet_gap);
        }
        d.feed(after, t0 + 1s);
        d.finish();
        const std::vector<std::string> want =
            pause ? std::vector<std::string>{"cmd 01 53 33 x6", "cmd 0D 5D 53 x6 or 5D 53 36", "partial 0D"}
                  : std::vector<std::string>{"cmd 01 53 33 x6", "partial 0D", "cmd 5D 53 36 x6 or 0D 5D 53"};
        EXPECT_EQ(out.text, want) << (pause ? "with" : "without") << " a pause";
    }
}

TEST(Decoder, LongNoiseComesInPiecesWithNothingLost) {
    const Bytes noise(40, 0xAA);
    Collect out;
    Decoder d(out);
    d.feed(noise, t0);
    d.finish();
    std::uint64_t next_offset = 0;
    for (const DecodedEvent& e : out.events) {
        ASSERT_EQ(e.kind, DecodedEvent::Kind::stray_bytes);
        EXPECT_EQ(e.offset, next_offset);
        next_offset += e.size;
    }
    EXPECT_EQ(next_offset, noise.size());
}

TEST(Decoder, EventsCarryTheFieldsAndTheOffset) {
    Collect out;
    Decoder d(out);
    d.feed(cat({{0x55, 0x66}, {0x0D, 0x02, 0x42, 0xA5, 0x0B}, packet(2, 'B', 0xA5)}), t0);
    const std::vector<DecodedEvent>& e = out.events;
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].offset, 0u);
    EXPECT_EQ(e[1].kind, DecodedEvent::Kind::bad_checksum);
    EXPECT_EQ(e[1].offset, 2u);
    EXPECT_EQ(e[1].address, 0x02);
    EXPECT_EQ(e[1].command, 0x42);
    EXPECT_EQ(e[1].parameter, 0xA5);
    EXPECT_EQ(e[1].checksum, 0x0B);
    EXPECT_EQ(e[2].kind, DecodedEvent::Kind::command);
    EXPECT_EQ(e[2].offset, 7u);
    EXPECT_EQ(e[2].checksum, 0x0A);
    EXPECT_EQ(e[2].repeats, 6u);
}

// On a clean line every packet comes out as itself, unmarked, back to back
// or with pauses between, however the reads fall. Addresses and parameters
// are often 0x0D and packets are often sent twice, so that frames read at
// several alignments and repeat past six copies.
TEST(Decoder, ACleanLineReadsEveryPacketAsSent) {
    std::mt19937 rng(7);
    const auto byte = [&] { return rng() % 3 == 0 ? 0x0D : static_cast<int>(rng() % 256); };
    for (const bool pauses : {false, true}) {
        Collect out;
        Decoder d(out);
        Time now = t0;
        std::vector<orvane::Frame> sent;
        std::uint64_t offset = 0;
        for (int i = 0; i < 20000; ++i) {
            const orvane::Frame f =
                !sent.empty() && rng() % 4 == 0 ? sent.back() : orvane::frame(byte(), byte(), byte());
            sent.push_back(f);
            const orvane::Packet p = orvane::packet(f);
            for (std::size_t at = 0; at < p.size();) {
                const std::size_t n = std::min<std::size_t>(1 + rng() % 12, p.size() - at);
                d.feed(std::span(p).subspan(at, n), now);
                at += n;
            }
            if (pauses) {
                now += Decoder::quiet_gap;
                d.idle(now);
            }
        }
        d.finish();
        ASSERT_EQ(out.events.size(), sent.size()) << (pauses ? "with" : "without") << " pauses";
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const DecodedEvent& e = out.events[i];
            ASSERT_TRUE(e.kind == DecodedEvent::Kind::command && !e.ambiguous && e.repeats == 6 &&
                        e.offset == offset && std::equal(sent[i].begin(), sent[i].end(), e.bytes.begin()))
                << (pauses ? "with" : "without") << " pauses, packet " << i << ": " << show(e) << " at " << e.offset;
            offset += orvane::packet_size;
        }
    }
}

// What the library sends comes back out, whatever noise lies between
// packets and however the reads fall. The noise is rich in 0x0D, and the
// packets hold it as address, parameter and checksum, so that noise and
// packets often read at two alignments. A command that is not marked
// ambiguous must be a packet that was sent, at the place it was sent; every
// packet must come out as a command.
TEST(Decoder, LibraryPacketsSurviveNoiseAndRandomReads) {
    struct Sent {
        int a, c, p;
    };
    const std::vector<Sent> sent = {{1, 'S', '1'},  {1, 'S', '1'},     {2, 'T', '8'}, {93, 'S', '6'},
                                    {93, 'S', '6'}, {13, 'C', '1'},    {0, 'E', 0},   {2, 'B', 0x0D},
                                    {1, 'S', 0x92}, {0x0D, 'A', 0x0D}, {0, 'D', 0},   {7, 0x00, 0xFF}};
    std::mt19937 rng(4);
    int ambiguous = 0;
    for (int round = 0; round < 2000; ++round) {
        Bytes stream;
        std::vector<std::uint64_t> starts;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            for (int n = static_cast<int>(rng() % 4); n > 0; --n) {
                stream.push_back(rng() % 2 ? 0x0D : static_cast<std::uint8_t>(rng()));
            }
            starts.push_back(stream.size());
            const Bytes p = packet(sent[i].a, sent[i].c, sent[i].p);
            stream.insert(stream.end(), p.begin(), p.end());
        }
        Collect out;
        Decoder d(out);
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t n = std::min<std::size_t>(1 + rng() % 40, stream.size() - at);
            d.feed(std::span(stream).subspan(at, n), t0);
            at += n;
        }
        d.finish();

        std::vector<bool> seen(sent.size());
        for (const DecodedEvent& e : out.events) {
            if (e.kind != DecodedEvent::Kind::command) {
                continue;
            }
            std::size_t i = 0;
            while (i + 1 < starts.size() && starts[i + 1] <= e.offset) {
                ++i;
            }
            const bool inside = e.offset >= starts[i] && e.offset < starts[i] + orvane::packet_size &&
                                (e.offset - starts[i]) % orvane::frame_size == 0;
            const bool right = inside && e.address == sent[i].a && e.command == sent[i].c && e.parameter == sent[i].p;
            ASSERT_TRUE(right || e.ambiguous) << "round " << round << ": " << show(e) << " at " << e.offset;
            ambiguous += e.ambiguous ? 1 : 0;
            if (right) {
                seen[i] = true;
                continue;
            }
            // A packet that these bytes overlap is among the readings named.
            const std::uint64_t end = e.offset + orvane::frame_size * e.repeats;
            for (std::size_t j = 0; j < sent.size(); ++j) {
                const bool overlaps = starts[j] < end && e.offset < starts[j] + orvane::packet_size;
                for (std::size_t k = 0; k < e.other_count && overlaps; ++k) {
                    seen[j] = seen[j] || e.others[k] == orvane::frame(sent[j].a, sent[j].c, sent[j].p);
                }
            }
        }
        for (std::size_t i = 0; i < sent.size(); ++i) {
            ASSERT_TRUE(seen[i]) << "round " << round << ": packet " << i << " lost";
        }
    }
    // The noise does make two readings.
    EXPECT_GT(ambiguous, 0);
}

} // namespace
