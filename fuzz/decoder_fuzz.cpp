// The decoder against any byte stream: whatever the split of the stream,
// the same events come out, and every event is consistent with itself and
// with the bytes it names. The seeds put noise rich in 0x0D next to packets
// that hold 0x0D, so that streams that read at two alignments are explored
// from the start.
#include "decoder.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <numeric>
#include <vector>

namespace {

using orvane::DecodedEvent;
using orvane::Decoder;

bool same(const DecodedEvent& a, const DecodedEvent& b) {
    return a.kind == b.kind && a.address == b.address && a.command == b.command && a.parameter == b.parameter &&
           a.checksum == b.checksum && a.repeats == b.repeats && a.ambiguous == b.ambiguous &&
           a.other_count == b.other_count && a.others == b.others && a.offset == b.offset && a.size == b.size &&
           a.bytes == b.bytes;
}

bool valid(const orvane::Frame& f) {
    return f[0] == orvane::start_byte && std::accumulate(f.begin(), f.end(), 0u) % 256 == 0;
}

void check(const DecodedEvent& e, const std::uint8_t* stream, std::size_t stream_size) {
    const bool sound = e.size <= DecodedEvent::max_bytes && e.offset + e.size <= stream_size &&
                       std::equal(e.bytes.begin(), e.bytes.begin() + static_cast<long>(e.size),
                                  stream + e.offset) &&
                       e.other_count <= DecodedEvent::max_others;
    bool consistent = true;
    const unsigned sum = std::accumulate(e.bytes.begin(), e.bytes.begin() + static_cast<long>(e.size), 0u);
    switch (e.kind) {
    case DecodedEvent::Kind::command:
        consistent = e.size == 5 && e.bytes[0] == 0x0D && sum % 256 == 0 && e.repeats >= 1 && e.repeats <= 6 &&
                     e.bytes[1] == e.address && e.bytes[2] == e.command && e.bytes[3] == e.parameter &&
                     e.ambiguous == (e.other_count > 0);
        for (std::size_t i = 0; i < e.other_count; ++i) {
            consistent = consistent && valid(e.others[i]);
        }
        break;
    case DecodedEvent::Kind::bad_checksum:
        consistent = e.size == 5 && e.bytes[0] == 0x0D && sum % 256 != 0 && !e.ambiguous;
        break;
    case DecodedEvent::Kind::partial_frame:
        consistent = e.size >= 1 && e.size <= 4 && e.bytes[0] == 0x0D && !e.ambiguous;
        break;
    case DecodedEvent::Kind::stray_bytes:
        consistent = e.size >= 1 && e.bytes[0] != 0x0D && !e.ambiguous;
        break;
    }
    if (!sound || !consistent) {
        std::abort();
    }
}

struct Keep : orvane::DecoderSink {
    const std::uint8_t* stream = nullptr;
    std::size_t size = 0;
    std::vector<DecodedEvent> events;
    void on_event(const DecodedEvent& e) override {
        check(e, stream, size);
        events.push_back(e);
    }
};

// Feeds the stream in reads of `step` bytes, with the line going quiet
// after every `burst` bytes (0: never).
std::vector<DecodedEvent> decode(const std::uint8_t* data, std::size_t size, std::size_t step,
                                 std::size_t burst) {
    Keep keep;
    keep.stream = data;
    keep.size = size;
    Decoder decoder(keep);
    Decoder::Clock::time_point now{};
    std::size_t since_pause = 0;
    for (std::size_t at = 0; at < size;) {
        std::size_t n = std::min(step, size - at);
        if (burst != 0) {
            n = std::min(n, burst - since_pause);
        }
        decoder.feed(std::span<const std::uint8_t>(data + at, n), now);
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // The first byte picks a split, the second where the line pauses; the
    // rest is the stream.
    const std::size_t step = data[0] % 16 + 1;
    const std::size_t burst = data[1] % 64;
    data += 2;
    size -= 2;
    const std::vector<DecodedEvent> whole = decode(data, size, size == 0 ? 1 : size, burst);
    const std::vector<DecodedEvent> split = decode(data, size, step, burst);
    if (whole.size() != split.size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (!same(whole[i], split[i])) {
            std::abort();
        }
    }
    return 0;
}
