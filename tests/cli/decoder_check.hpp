// What the decoder's events must be, whatever the stream: shared by the
// decoder's tests and its fuzz target, so that an input the fuzzer finds
// becomes a test case checked the same way.
#ifndef ORVANE_TESTS_CLI_DECODER_CHECK_HPP
#define ORVANE_TESTS_CLI_DECODER_CHECK_HPP

#include "decoder.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <vector>

namespace orvane::decoder_check {

// The same event, field by field.
inline bool same(const DecodedEvent& a, const DecodedEvent& b) {
    return a.kind == b.kind && a.address == b.address && a.command == b.command && a.parameter == b.parameter &&
           a.checksum == b.checksum && a.repeats == b.repeats && a.ambiguous == b.ambiguous &&
           a.other_count == b.other_count && a.others == b.others && a.offset == b.offset && a.size == b.size &&
           a.bytes == b.bytes;
}

inline bool adds_up(std::span<const std::uint8_t> bytes) {
    return std::accumulate(bytes.begin(), bytes.end(), 0U) % 256 == 0;
}

// What is wrong with `e`, an event decoded from `stream`: "" when it names
// bytes that are in the stream at its offset and is consistent with them.
inline std::string fault(const DecodedEvent& e, std::span<const std::uint8_t> stream) {
    if (e.size > DecodedEvent::max_bytes || e.offset > stream.size() || e.size > stream.size() - e.offset) {
        return "its bytes reach past the stream";
    }
    const std::span<const std::uint8_t> bytes(e.bytes.data(), e.size);
    if (!std::equal(bytes.begin(), bytes.end(), stream.begin() + static_cast<std::ptrdiff_t>(e.offset))) {
        return "its bytes are not the stream's at its offset";
    }
    if (e.other_count > DecodedEvent::max_others || e.ambiguous != (e.other_count > 0)) {
        return "its other readings do not match its ambiguous mark";
    }
    const bool framed = e.size >= 1 && e.bytes[0] == start_byte;
    switch (e.kind) {
    case DecodedEvent::Kind::command:
        if (e.size != frame_size || !framed || !adds_up(bytes)) {
            return "a command that is not a valid frame";
        }
        if (e.bytes[1] != e.address || e.bytes[2] != e.command || e.bytes[3] != e.parameter ||
            e.bytes[4] != e.checksum) {
            return "a command whose fields are not its bytes";
        }
        if (e.repeats < 1 || e.repeats > repeats) {
            return "a command with repeats out of range";
        }
        for (std::size_t i = 0; i < e.other_count; ++i) {
            if (e.others[i][0] != start_byte || !adds_up(e.others[i])) {
                return "another reading that is not a valid frame";
            }
        }
        return "";
    case DecodedEvent::Kind::bad_checksum:
        return e.size == frame_size && framed && !adds_up(bytes) ? "" : "a bad checksum on bytes that are not one";
    case DecodedEvent::Kind::partial_frame:
        return e.size <= frame_size - 1 && framed ? "" : "a partial frame of the wrong size or start";
    case DecodedEvent::Kind::stray_bytes:
        return e.size >= 1 && !framed ? "" : "stray bytes that are empty or start a frame";
    }
    return "an event of no known kind";
}

// Decodes `stream` in reads of at most `step` bytes, the line going quiet
// after every `burst` bytes (0: never), and returns the events.
inline std::vector<DecodedEvent> decode(std::span<const std::uint8_t> stream, std::size_t step, std::size_t burst) {
    struct Keep : DecoderSink {
        std::vector<DecodedEvent> events;
        void on_event(const DecodedEvent& e) override { events.push_back(e); }
    } keep;
    Decoder decoder(keep);
    Decoder::Clock::time_point now{};
    std::size_t since_pause = 0;
    for (std::size_t at = 0; at < stream.size();) {
        std::size_t n = std::min(step, stream.size() - at);
        if (burst != 0) {
            n = std::min(n, burst - since_pause);
        }
        decoder.feed(stream.subspan(at, n), now);
        at += n;
        since_pause += n;
        if (since_pause == burst) {
            now += Decoder::quiet_gap;
            decoder.idle(now);
            since_pause = 0;
        }
    }
    decoder.finish();
    return keep.events;
}

} // namespace orvane::decoder_check

#endif
