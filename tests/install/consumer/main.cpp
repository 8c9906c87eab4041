// Uses both headers of an installed Orvane.
#include <orvane.hpp>

#include <cstdio>

int main() {
    static_assert(orvane::frame(1, 'S', '3')[4] == 0x6C);
    if (OpenDevice("/nonexistent/orvane-port") != nullptr) {
        return 1;
    }
    std::printf("orvane version %d\n", GetDllVersion());
    return GetDllVersion() == 1 ? 0 : 1;
}
