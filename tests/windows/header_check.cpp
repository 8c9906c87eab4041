// orvane.hpp on Windows: the C++ API compiles against windows.h and links
// against the import library.
#include "orvane.hpp"

#include <cstdio>
#include <system_error>

static_assert(orvane::frame(2, 'B', 0xA5) == orvane::Frame{0x0D, 0x02, 0x42, 0xA5, 0x0A});

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("header check (C++): version %d\n", orvane::dll_version());
        return orvane::dll_version() == 1 ? 0 : 1;
    }
    try {
        orvane::Port port(argv[1]);
        return port.set_relay(1, 3) && port.close() ? 0 : 3;
    } catch (const std::system_error& e) {
        std::printf("%s (%d)\n", e.what(), e.code().value());
        return 2;
    }
}
