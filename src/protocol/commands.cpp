// The named commands: a fixed command byte, a relay check where one is
// taken, then SendCommand.
#include "orvane.hpp"

namespace cmd = orvane::cmd;

namespace {

// The range is closed at both ends: 1 and 8 pass, while 0, 9 and negative numbers down to
// INT32_MIN fail. Since these run at compile time, a changed limit stops the build.
static_assert(!orvane::valid_relay(0) && orvane::valid_relay(1) && orvane::valid_relay(8));
static_assert(!orvane::valid_relay(9) && !orvane::valid_relay(-1) && !orvane::valid_relay(INT32_MIN));
static_assert(orvane::relay_digit(1) == '1' && orvane::relay_digit(8) == '8');

// Numbers outside 1 to 8 return 0 before SendCommand is called, so nothing is written and the
// handle is not used. Address and command pass through unchecked.
int32_t send_numbered(OrvaneHandle handle, int32_t address, int32_t command, int32_t number) {
    if (!orvane::valid_relay(number)) {
        return 0;
    }
    // The wire carries the relay as an ASCII digit: relay 3 goes out as 0x33, not as 0x03.
    return SendCommand(handle, address, command, orvane::relay_digit(number));
}

} // namespace

extern "C" {

ORVANE_API int32_t ORVANE_CALL EmergencyStop(OrvaneHandle handle) {
    return SendCommand(handle, 0, cmd::emergency_stop, 0);
}

ORVANE_API int32_t ORVANE_CALL DisplayAddress(OrvaneHandle handle) {
    return SendCommand(handle, 0, cmd::display_address, 0);
}

ORVANE_API int32_t ORVANE_CALL ForceAddressReset(OrvaneHandle handle) {
    return SendCommand(handle, 0, cmd::force_address_reset, 0);
}

// Only the channel is checked. The command may be any value, and the frame keeps its low byte, so
// 0x142 is sent as 0x42.
ORVANE_API int32_t ORVANE_CALL SendChannelCmd(OrvaneHandle handle, int32_t address, int32_t command,
                                              int32_t channel) {
    return send_numbered(handle, address, command, channel);
}

ORVANE_API int32_t ORVANE_CALL SetRelay(OrvaneHandle handle, int32_t address, int32_t relay) {
    return send_numbered(handle, address, cmd::set_relay, relay);
}

ORVANE_API int32_t ORVANE_CALL ClearRelay(OrvaneHandle handle, int32_t address, int32_t relay) {
    return send_numbered(handle, address, cmd::clear_relay, relay);
}

ORVANE_API int32_t ORVANE_CALL ToggleRelay(OrvaneHandle handle, int32_t address, int32_t relay) {
    return send_numbered(handle, address, cmd::toggle_relay, relay);
}

// The new address travels as a raw byte, not a digit, and has no range check here: the frame keeps
// the low eight bits, so 0x1FF becomes 0xFF.
ORVANE_API int32_t ORVANE_CALL SetAddress(OrvaneHandle handle, int32_t address, int32_t new_address) {
    return SendCommand(handle, address, cmd::set_address, new_address);
}

ORVANE_API int32_t ORVANE_CALL SendByte(OrvaneHandle handle, int32_t address, int32_t value) {
    return SendCommand(handle, address, cmd::send_byte, value);
}

ORVANE_API int32_t ORVANE_CALL GetDllVersion(void) {
    return ORVANE_INTERFACE_VERSION;
}

} // extern "C"
