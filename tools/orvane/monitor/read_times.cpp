#include "read_times.hpp"

#include <algorithm>

namespace orvane::cli {
namespace {

// How far back an event's first byte can lie: the decoder holds a run of a
// packet and its look-ahead, far less than this.
constexpr std::uint64_t kept_bytes = 4096;

} // namespace

void ReadTimes::read(std::size_t count, Time at) {
    if (count == 0) {
        return;
    }
    reads_.push_back({end_, at});
    end_ += count;
    // Drop reads that lie wholly before what is kept.
    while (reads_.size() > 1 && end_ - reads_[1].first >= kept_bytes) {
        reads_.pop_front();
    }
}

ReadTimes::Time ReadTimes::of(std::uint64_t offset) const {
    if (reads_.empty()) {
        return std::chrono::system_clock::now();
    }
    // The last read that starts at or before `offset`.
    const auto after = std::upper_bound(reads_.begin(), reads_.end(), offset,
                                        [](std::uint64_t o, const Read& r) { return o < r.first; });
    return after == reads_.begin() ? reads_.front().at : std::prev(after)->at;
}

} // namespace orvane::cli
