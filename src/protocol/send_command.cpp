// Every command leaves through SendCommand: frame, six copies, one write.
#include "orvane.hpp"
#include "port/port.hpp"

namespace {

using orvane::Frame;
using orvane::frame;

// The worked frames of the wire format, checked when the library builds.
static_assert(frame(1, 0x53, 0x33) == Frame{0x0D, 0x01, 0x53, 0x33, 0x6C});
static_assert(frame(0, 0x45, 0) == Frame{0x0D, 0x00, 0x45, 0x00, 0xAE});
static_assert(frame(0, 0, 0) == Frame{0x0D, 0x00, 0x00, 0x00, 0xF3});
static_assert(frame(0x1FF, 0x142, 0x3FF) == Frame{0x0D, 0xFF, 0x42, 0xFF, 0xB3});
static_assert(frame(-1, -1, -1) == Frame{0x0D, 0xFF, 0xFF, 0xFF, 0xF6});
static_assert(orvane::packet(1, 0x53, 0x33)[29] == 0x6C && orvane::packet(1, 0x53, 0x33)[25] == 0x0D);

} // namespace

extern "C" ORVANE_API int32_t ORVANE_CALL SendCommand(OrvaneHandle handle, int32_t address,
                                                      int32_t command, int32_t parameter) {
    const orvane::Packet bytes = orvane::packet(address, command, parameter);
    return orvane::detail::write_all(handle, bytes.data(), bytes.size());
}
