// orvane.hpp - C++ API for Orvane relay cards, on top of orvane.h.
//
// The frame and packet builders are constexpr and do no I/O; orvane::Port
// owns an open port and closes it when it goes out of scope.
#ifndef ORVANE_HPP
#define ORVANE_HPP

#include "orvane.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>
#endif

namespace orvane {

inline constexpr std::uint8_t start_byte = 0x0D;
inline constexpr std::size_t frame_size = 5;
inline constexpr std::size_t repeats = 6;
inline constexpr std::size_t packet_size = frame_size * repeats;

using Frame = std::array<std::uint8_t, frame_size>;
using Packet = std::array<std::uint8_t, packet_size>;

// Command bytes of the named operations.
namespace cmd {
inline constexpr std::uint8_t set_address = 0x41;         // 'A'
inline constexpr std::uint8_t send_byte = 0x42;           // 'B'
inline constexpr std::uint8_t clear_relay = 0x43;         // 'C'
inline constexpr std::uint8_t display_address = 0x44;     // 'D'
inline constexpr std::uint8_t emergency_stop = 0x45;      // 'E'
inline constexpr std::uint8_t force_address_reset = 0x46; // 'F'
inline constexpr std::uint8_t set_relay = 0x53;           // 'S'
inline constexpr std::uint8_t toggle_relay = 0x54;        // 'T'
} // namespace cmd

// Checksum byte: makes the five bytes of a frame add up to 0 modulo 256.
constexpr std::uint8_t checksum(std::uint8_t address, std::uint8_t command,
                                std::uint8_t parameter) noexcept {
    return static_cast<std::uint8_t>(0xF3u - address - command - parameter);
}

// The frame for one command. Only the low 8 bits of each argument are used.
constexpr Frame frame(std::int32_t address, std::int32_t command, std::int32_t parameter) noexcept {
    const auto a = static_cast<std::uint8_t>(address);
    const auto c = static_cast<std::uint8_t>(command);
    const auto p = static_cast<std::uint8_t>(parameter);
    return Frame{start_byte, a, c, p, checksum(a, c, p)};
}

// The 30 bytes that go out for one command: the frame six times over.
constexpr Packet packet(const Frame& f) noexcept {
    Packet out{};
    // Copy by copy, not byte by byte modulo 5: the compiler unrolls this
    // into plain stores, a sixth of the instructions.
    for (std::size_t k = 0; k < repeats; ++k) {
        for (std::size_t j = 0; j < frame_size; ++j) {
            out[k * frame_size + j] = f[j];
        }
    }
    return out;
}

constexpr Packet packet(std::int32_t address, std::int32_t command, std::int32_t parameter) noexcept {
    return packet(frame(address, command, parameter));
}

// Relay and channel numbers run from 1 to 8; negative numbers count as huge.
constexpr bool valid_relay(std::int32_t relay) noexcept {
    // cppcheck-suppress knownConditionTrueFalse ; tests call it with constants
    return static_cast<std::uint32_t>(relay) - 1u < 8u;
}

// A relay or channel number travels as its ASCII digit: relay 3 is '3'.
constexpr std::uint8_t relay_digit(std::int32_t relay) noexcept {
    return static_cast<std::uint8_t>(0x30 + relay);
}

// An open serial port, closed by the destructor. Move-only.
class Port {
public:
    // Opens the port; throws std::system_error with the platform's error
    // code (permission denied, busy, no such device, not a terminal...).
    explicit Port(const char* name) : handle_(OpenDevice(name)) {
        if (handle_ == nullptr) {
            // Read first: building the message allocates, which may change it.
            const int error = last_error();
            throw std::system_error(error, std::system_category(),
                                    std::string("cannot open ") + (name ? name : "(null)"));
        }
    }
    explicit Port(const std::string& name) : Port(name.c_str()) {}

    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    Port(Port&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Port& operator=(Port&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~Port() { reset(); }

    // Closes now; true when the platform closed it. Later calls return false.
    [[nodiscard]] bool close() noexcept {
        return CloseDevice(std::exchange(handle_, nullptr)) != 0;
    }

    [[nodiscard]] bool is_open() const noexcept { return handle_ != nullptr; }
    [[nodiscard]] OrvaneHandle handle() const noexcept { return handle_; }

    [[nodiscard]] bool send_command(std::int32_t address, std::int32_t command,
                                    std::int32_t parameter) noexcept {
        return SendCommand(handle_, address, command, parameter) != 0;
    }
    [[nodiscard]] bool emergency_stop() noexcept { return EmergencyStop(handle_) != 0; }
    [[nodiscard]] bool display_address() noexcept { return DisplayAddress(handle_) != 0; }
    [[nodiscard]] bool force_address_reset() noexcept { return ForceAddressReset(handle_) != 0; }
    [[nodiscard]] bool send_channel_cmd(std::int32_t address, std::int32_t command,
                                        std::int32_t channel) noexcept {
        return SendChannelCmd(handle_, address, command, channel) != 0;
    }
    [[nodiscard]] bool set_relay(std::int32_t address, std::int32_t relay) noexcept {
        return SetRelay(handle_, address, relay) != 0;
    }
    [[nodiscard]] bool clear_relay(std::int32_t address, std::int32_t relay) noexcept {
        return ClearRelay(handle_, address, relay) != 0;
    }
    [[nodiscard]] bool toggle_relay(std::int32_t address, std::int32_t relay) noexcept {
        return ToggleRelay(handle_, address, relay) != 0;
    }
    [[nodiscard]] bool set_address(std::int32_t address, std::int32_t new_address) noexcept {
        return SetAddress(handle_, address, new_address) != 0;
    }
    [[nodiscard]] bool send_byte(std::int32_t address, std::int32_t value) noexcept {
        return SendByte(handle_, address, value) != 0;
    }

private:
    static int last_error() noexcept {
#ifdef _WIN32
        return static_cast<int>(::GetLastError());
#else
        return errno;
#endif
    }
    void reset() noexcept {
        if (handle_ != nullptr) {
            (void)CloseDevice(std::exchange(handle_, nullptr));
        }
    }

    OrvaneHandle handle_;
};

// The library's interface version (1).
inline int dll_version() noexcept { return GetDllVersion(); }

} // namespace orvane

#endif // ORVANE_HPP
