#include "core/on_time.hpp"

namespace orvaned {

std::chrono::milliseconds remaining_on_time(std::int64_t since_ms, std::int64_t now_ms, std::int64_t max_on_ms) {
    if (max_on_ms <= 0) {
        return std::chrono::milliseconds(0);
    }
    if (since_ms >= now_ms) {
        return std::chrono::milliseconds(max_on_ms);
    }
    // Compared before subtracting: a since far in the past must not overflow.
    if (since_ms <= now_ms - max_on_ms) {
        return std::chrono::milliseconds(0);
    }
    return std::chrono::milliseconds(max_on_ms - (now_ms - since_ms));
}

}  // namespace orvaned
