// The decoder against any byte stream: whatever the split of the stream,
// the same events come out, and every event is consistent with itself and
// with the bytes it names. The seeds put noise rich in 0x0D next to packets
// that hold 0x0D, so that streams that read at two alignments are explored
// from the start. An input that fails goes into the decoder's tests, which
// check it the same way.
#include "decoder_check.hpp"

#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using orvane::DecodedEvent;
    namespace check = orvane::decoder_check;
    if (size < 2) {
        return 0;
    }
    // The first byte picks a split, the second where the line pauses; the
    // rest is the stream.
    const std::size_t step = data[0] % 16 + 1;
    const std::size_t burst = data[1] % 64;
    const std::span<const std::uint8_t> stream(data + 2, size - 2);
    const std::vector<DecodedEvent> whole = check::decode(stream, stream.empty() ? 1 : stream.size(), burst);
    const std::vector<DecodedEvent> split = check::decode(stream, step, burst);
    if (whole.size() != split.size()) {
        std::abort();
    }
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (!check::fault(whole[i], stream).empty() || !check::same(whole[i], split[i])) {
            std::abort();
        }
    }
    return 0;
}
