// The receiving side of the wire format: turns a byte stream, split in any
// way, back into commands, and reports what does not fit.
//
// Frames: a run of five bytes that starts with 0x0D and adds up to 0 modulo
// 256 is a frame. 0x0D also occurs inside frames as data, so the earliest
// position that holds a whole valid frame wins, and a frame that checks out
// is taken whole (a 0x0D inside it never starts another frame).
//
// Damage: five bytes from a 0x0D that fail the checksum are a damaged frame,
// unless a valid frame starts at a later 0x0D among them; then the bytes
// before that frame are a partial frame (a frame that lost bytes). Bytes
// outside any frame that do not start with 0x0D are stray bytes.
//
// Repeats: a command is a run of identical valid frames. A damaged or
// partial frame inside a run takes the place of one copy and does not end
// it. The run ends when it fills the six places of a packet, when a
// different frame arrives, or on flush() (the line went quiet). So six
// copies back to back are one command with repeats 6, and a seventh starts
// the next command: the same command sent again. A command is reported when
// its run ends, so damage inside a run is reported before the command.
//
// No allocation: the decoder holds at most nine bytes of look-ahead.
#ifndef ORVANE_COMPONENTS_DECODER_DECODER_HPP
#define ORVANE_COMPONENTS_DECODER_DECODER_HPP

#include "orvane.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

namespace orvane {

struct DecodedEvent {
    enum class Kind : std::uint8_t {
        command,       // a run of identical valid frames
        bad_checksum,  // five bytes from a 0x0D that do not add up
        partial_frame, // one to four bytes from a 0x0D, cut short
        stray_bytes,   // bytes outside any frame
    };
    static constexpr std::size_t max_bytes = 16;

    Kind kind = Kind::command;
    // command, bad_checksum: the frame's fields.
    std::uint8_t address = 0;
    std::uint8_t command = 0;
    std::uint8_t parameter = 0;
    std::uint8_t checksum = 0;
    // command: the number of valid copies in the run, 1 to 6.
    unsigned repeats = 0;
    // Offset in the stream of the first byte.
    std::uint64_t offset = 0;
    // The raw bytes: the frame, or the damaged bytes. A long stretch of
    // stray bytes comes as several events of at most max_bytes each.
    std::array<std::uint8_t, max_bytes> bytes{};
    std::size_t size = 0;
};

class Decoder {
public:
    using Sink = void (*)(void* context, const DecodedEvent& event);

    // Feeds the next bytes of the stream; events go to `sink` as they are
    // known.
    void feed(std::span<const std::uint8_t> data, Sink sink, void* context);
    // The stream paused or ended: reports everything still held.
    void flush(Sink sink, void* context);

    // The same with any callable taking `const DecodedEvent&`.
    template <class F>
    void feed(std::span<const std::uint8_t> data, F&& on_event) {
        feed(data, &call<std::remove_reference_t<F>>, erase(on_event));
    }
    template <class F>
    void flush(F&& on_event) {
        flush(&call<std::remove_reference_t<F>>, erase(on_event));
    }

private:
    template <class F>
    static void call(void* f, const DecodedEvent& event) {
        (*static_cast<F*>(f))(event);
    }
    template <class F>
    static void* erase(F& f) {
        return const_cast<void*>(static_cast<const void*>(std::addressof(f)));
    }

    void scan(bool at_end);
    void take_frame();
    void damaged(DecodedEvent::Kind kind, std::size_t count);
    void close_run();
    void close_stray();
    void drop(std::size_t count);
    void emit(const DecodedEvent& event);

    // Look-ahead from the earliest byte not yet accounted for: a frame at
    // its start that failed, and a valid frame at a 0x0D in its last four
    // bytes, fit in nine.
    std::array<std::uint8_t, 2 * frame_size - 1> buf_{};
    std::size_t len_ = 0;
    std::uint64_t offset_ = 0; // stream offset of buf_[0]

    DecodedEvent run_{};       // the command being collected
    unsigned run_places_ = 0;  // copies plus damaged frames inside the run
    DecodedEvent stray_{};     // stray bytes being collected

    Sink sink_ = nullptr;
    void* context_ = nullptr;
};

// A printable name for a command byte: "set relay", ...; nullptr when the
// byte has no named operation.
const char* command_name(std::uint8_t command) noexcept;

// The relay number that a set, clear or toggle parameter carries (1 to 8),
// or 0 when the command is none of these or the parameter is no relay digit.
int relay_of(std::uint8_t command, std::uint8_t parameter) noexcept;

} // namespace orvane

#endif
