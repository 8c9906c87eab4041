// The decoder against any byte stream: whatever the split of the stream,
// the same events come out, and every event is consistent with itself.
#include "decoder.hpp"

#include <cstdlib>
#include <numeric>
#include <vector>

namespace {

using orvane::DecodedEvent;

bool same(const DecodedEvent& a, const DecodedEvent& b) {
    return a.kind == b.kind && a.address == b.address && a.command == b.command &&
           a.parameter == b.parameter && a.checksum == b.checksum && a.repeats == b.repeats &&
           a.offset == b.offset && a.size == b.size && a.bytes == b.bytes;
}

void check(const DecodedEvent& e, std::size_t stream_size) {
    const bool sound = e.size <= DecodedEvent::max_bytes && e.offset + e.size <= stream_size;
    bool consistent = true;
    const unsigned sum = std::accumulate(e.bytes.begin(), e.bytes.begin() + static_cast<long>(e.size), 0u);
    switch (e.kind) {
    case DecodedEvent::Kind::command:
        consistent = e.size == 5 && e.bytes[0] == 0x0D && sum % 256 == 0 && e.repeats >= 1 && e.repeats <= 6 &&
                     e.bytes[1] == e.address && e.bytes[2] == e.command && e.bytes[3] == e.parameter;
        break;
    case DecodedEvent::Kind::bad_checksum:
        consistent = e.size == 5 && e.bytes[0] == 0x0D && sum % 256 != 0;
        break;
    case DecodedEvent::Kind::partial_frame:
        consistent = e.size >= 1 && e.size <= 4 && e.bytes[0] == 0x0D;
        break;
    case DecodedEvent::Kind::stray_bytes:
        consistent = e.size >= 1 && e.bytes[0] != 0x0D;
        break;
    }
    if (!sound || !consistent) {
        std::abort();
    }
}

std::vector<DecodedEvent> decode(const std::uint8_t* data, std::size_t size, std::size_t step) {
    std::vector<DecodedEvent> events;
    auto keep = [&](const DecodedEvent& e) {
        check(e, size);
        events.push_back(e);
    };
    orvane::Decoder decoder;
    for (std::size_t at = 0; at < size; at += step) {
        const std::size_t n = std::min(step, size - at);
        decoder.feed(std::span<const std::uint8_t>(data + at, n), keep);
    }
    decoder.flush(keep);
    return events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks a split; the rest is the stream.
    const std::size_t step = data[0] % 16 + 1;
    ++data;
    --size;
    const std::vector<DecodedEvent> whole = decode(data, size, size == 0 ? 1 : size);
    const std::vector<DecodedEvent> split = decode(data, size, step);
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
