// The receiving side of the wire format: turns a byte stream, split in any
// way, back into commands, and reports what does not fit. No I/O and no
// allocation; what it finds goes to a DecoderSink.
//
// Frames: a run of five bytes that starts with 0x0D and adds up to 0 modulo
// 256 is a frame. Five bytes from a 0x0D that fail the checksum are a
// damaged frame, unless a valid frame starts at a later 0x0D among them;
// then the bytes before that frame are a partial frame (a frame that lost
// bytes). Bytes outside any frame that do not start with 0x0D are stray
// bytes.
//
// Repeats: a command is a run of identical valid frames. A damaged or
// partial frame inside a run takes the place of one copy and does not end
// it. The run ends when it fills the six places of a packet, when a
// different frame arrives, or when the line has been quiet for quiet_gap.
// So six copies back to back are one command with repeats 6, and a seventh
// starts the next command: the same command sent again. A command is
// reported when its run ends, so damage inside a run is reported before the
// command.
//
// Alignment: 0x0D also occurs inside frames as data, and any rotation of a
// valid frame that begins with a 0x0D adds up as well: a frame whose
// checksum is 0x0D also reads, one byte earlier, as a frame with address
// 0x0D. So where a new run could start at two overlapping places, the
// decoder follows the run from each. It takes the run with more copies
// (at most six: a seventh is the same command sent again), else the
// reading that leaves fewer bytes outside frames, before its run and after
// it (after the seventh copy, if there is one) up to the next command (a
// frame followed by a copy of itself). Where the same frame repeats back to
// back, the decision waits until the repetition ends, and a reading that
// does not start that repetition has lost already. Where none of that tells (a stray 0x0D before
// a packet whose checksum is 0x0D reads exactly like a packet with address
// 0x0D followed by a stray 0x0D), the command is marked ambiguous, with
// the other readings, and the reading shown is the frame right after a
// pause on the line (the quiet gap, or the start of the stream) if there
// is one, else the one after which the stream goes on at once.
//
// What a bounded look-ahead cannot tell: a stray 0x0D before several
// different packets in a row that all have the checksum 0x0D reads like
// packets with address 0x0D, one byte early, without a byte left over
// until the row ends; the decoder takes that reading unmarked.
#ifndef ORVANE_COMPONENTS_DECODER_DECODER_HPP
#define ORVANE_COMPONENTS_DECODER_DECODER_HPP

#include "orvane.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orvane {

struct DecodedEvent {
    enum class Kind : std::uint8_t {
        command,       // a run of identical valid frames
        bad_checksum,  // five bytes from a 0x0D that do not add up
        partial_frame, // one to four bytes from a 0x0D, cut short
        stray_bytes,   // bytes outside any frame
    };
    static constexpr std::size_t max_bytes = 16;
    // How many other readings an ambiguous command can have: one per later
    // byte of its first frame.
    static constexpr std::size_t max_others = frame_size - 1;

    Kind kind = Kind::command;
    // command, bad_checksum: the frame's fields.
    std::uint8_t address = 0;
    std::uint8_t command = 0;
    std::uint8_t parameter = 0;
    std::uint8_t checksum = 0;
    // command: the number of valid copies in the run, 1 to 6.
    unsigned repeats = 0;
    // command: the same bytes read as well (or better) at another alignment;
    // `others` holds those readings' frames.
    bool ambiguous = false;
    std::array<Frame, max_others> others{};
    std::size_t other_count = 0;
    // Offset in the stream of the first byte.
    std::uint64_t offset = 0;
    // The raw bytes: the frame, or the damaged bytes. A long stretch of
    // stray bytes comes as several events of at most max_bytes each.
    std::array<std::uint8_t, max_bytes> bytes{};
    std::size_t size = 0;
};

// Where a decoder's events go.
class DecoderSink {
public:
    // Each event, in the order of the stream, as soon as it is known.
    virtual void on_event(const DecodedEvent& event) = 0;

protected:
    DecoderSink() = default;
    DecoderSink(const DecoderSink&) = default;
    DecoderSink& operator=(const DecoderSink&) = default;
    ~DecoderSink() = default;
};

class Decoder {
public:
    using Clock = std::chrono::steady_clock;

    // A gap this long ends whatever the decoder holds: twelve byte times at
    // 2400 baud, far more than the pause between two packets of one host.
    static constexpr std::chrono::milliseconds quiet_gap{50};

    explicit Decoder(DecoderSink& sink) noexcept : sink_(sink) {}

    // The next bytes of the stream, read at `now`.
    void feed(std::span<const std::uint8_t> data, Clock::time_point now);

    // When the line, quiet from now on, ends what the decoder holds; none
    // when it holds nothing.
    [[nodiscard]] std::optional<Clock::time_point> deadline() const noexcept;

    // Nothing more was there to read at `now`: once the line has been quiet
    // for quiet_gap since the last bytes, everything held is reported. Call
    // it only after finding nothing to read, never on the strength of a
    // clock alone: bytes that waited unread while the reader was busy did
    // not make a pause.
    void idle(Clock::time_point now);

    // The stream ended: reports everything held.
    void finish();

private:
    // How one alignment reads: its run of identical valid frames (at most a
    // packet) and what follows it.
    struct Reading {
        unsigned copies = 0;
        std::size_t lost = 0;   // bytes outside frames, before and after the run
        bool clean = false;     // a command or the end follows at once
        bool continues = false; // a seventh copy follows the six
    };

    // Which of the competing readings to take, and whether others read as
    // well.
    struct Choice {
        std::size_t winner = 0;
        std::array<bool, frame_size> tied{};
        bool ambiguous = false;
    };

    void scan(bool at_end);
    bool decide(bool at_end);
    static Choice choose(const std::array<Reading, frame_size>& readings, std::size_t count,
                         bool after_pause) noexcept;
    [[nodiscard]] std::optional<Reading> follow(std::size_t start, bool at_end) const noexcept;
    [[nodiscard]] std::optional<std::size_t> gap_after(std::size_t at, bool at_end) const noexcept;
    [[nodiscard]] bool valid_at(std::size_t at) const noexcept;
    [[nodiscard]] bool same_at(std::size_t a, std::size_t b) const noexcept;
    void take(const std::uint8_t* frame, std::uint64_t offset);
    void damaged(DecodedEvent::Kind kind, const std::uint8_t* bytes, std::size_t count, std::uint64_t offset);
    void close_run();
    void close_stray();
    void drop(std::size_t count);
    void end_of_burst();

    DecoderSink& sink_;

    // Look-ahead from the earliest byte not yet accounted for: enough to
    // follow a run of six copies and a seventh from the fifth byte and find
    // a command (two copies) within the five bytes after it.
    static constexpr std::size_t lookahead = (frame_size - 1) + packet_size + 4 * frame_size;
    std::array<std::uint8_t, lookahead> buf_{};
    std::size_t len_ = 0;
    std::uint64_t offset_ = 0; // stream offset of buf_[0]
    bool fresh_ = true;        // buf_[0] is the first byte after a pause

    // A repetition whose alignment is still open: whole periods of five
    // bytes already dropped from the front of buf_, where it starts.
    std::uint64_t skipped_ = 0;
    bool skipped_fresh_ = false; // it began right after a pause

    DecodedEvent run_{};      // the command being collected
    unsigned run_places_ = 0; // copies plus damaged frames inside the run
    DecodedEvent stray_{};    // stray bytes being collected
    // The ambiguity that the runs being taken carry.
    bool taking_ambiguous_ = false;
    std::array<Frame, DecodedEvent::max_others> taking_others_{};
    std::size_t taking_other_count_ = 0;

    bool has_input_ = false;
    Clock::time_point last_input_{};
};

} // namespace orvane

#endif
