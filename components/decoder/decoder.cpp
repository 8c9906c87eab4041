#include "decoder.hpp"

#include <algorithm>
#include <limits>

namespace orvane {

void Decoder::feed(std::span<const std::uint8_t> data, Clock::time_point now) {
    if (data.empty()) {
        return;
    }
    has_input_ = true;
    last_input_ = now;
    for (const std::uint8_t byte : data) {
        buf_[len_++] = byte;
        scan(false);
    }
}

std::optional<Decoder::Clock::time_point> Decoder::deadline() const noexcept {
    // Also when nothing is held: the pause itself is worth knowing, since
    // the frame right after it is taken as it comes.
    if (!has_input_ || (fresh_ && len_ == 0 && run_.repeats == 0 && stray_.size == 0)) {
        return std::nullopt;
    }
    return last_input_ + quiet_gap;
}

void Decoder::idle(Clock::time_point now) {
    if (const auto due = deadline(); due && now >= *due) {
        end_of_burst();
    }
}

void Decoder::finish() { end_of_burst(); }

void Decoder::end_of_burst() {
    scan(true);
    close_stray();
    close_run();
    fresh_ = true;
}

bool Decoder::valid_at(std::size_t at) const noexcept {
    const std::uint8_t* p = buf_.data() + at;
    return at + frame_size <= len_ && p[0] == start_byte &&
           static_cast<std::uint8_t>(p[0] + p[1] + p[2] + p[3] + p[4]) == 0;
}

bool Decoder::same_at(std::size_t a, std::size_t b) const noexcept {
    return std::equal(buf_.begin() + static_cast<std::ptrdiff_t>(a),
                      buf_.begin() + static_cast<std::ptrdiff_t>(a + frame_size),
                      buf_.begin() + static_cast<std::ptrdiff_t>(b));
}

void Decoder::scan(bool at_end) {
    while (len_ > 0) {
        if (buf_[0] != start_byte) {
            if (stray_.size == 0) {
                stray_.kind = DecodedEvent::Kind::stray_bytes;
                stray_.offset = offset_;
            }
            stray_.bytes[stray_.size++] = buf_[0];
            if (stray_.size == stray_.bytes.size()) {
                close_stray();
            }
            drop(1);
            continue;
        }
        close_stray();
        if (len_ < frame_size) {
            if (!at_end) {
                return;
            }
            damaged(DecodedEvent::Kind::partial_frame, buf_.data(), len_, offset_);
            drop(len_);
            continue;
        }
        if (valid_at(0)) {
            if (!decide(at_end)) {
                return;
            }
            continue;
        }
        // The five bytes fail. If a valid frame starts at a later 0x0D among
        // them, these bytes are what is left of a frame cut short; else they
        // are one damaged frame. The earliest such 0x0D decides, so wait
        // until it can be checked.
        std::size_t cut = 0;
        for (std::size_t q = 1; q < frame_size && cut == 0; ++q) {
            if (buf_[q] != start_byte) {
                continue;
            }
            if (len_ < q + frame_size && !at_end) {
                return;
            }
            if (valid_at(q)) {
                cut = q;
            }
        }
        if (cut != 0) {
            damaged(DecodedEvent::Kind::partial_frame, buf_.data(), cut, offset_);
            drop(cut);
        } else {
            damaged(DecodedEvent::Kind::bad_checksum, buf_.data(), frame_size, offset_);
            drop(frame_size);
        }
    }
}

std::optional<Decoder::Reading> Decoder::follow(std::size_t start, bool at_end) const noexcept {
    Reading r;
    std::size_t at = start;
    while (r.copies < repeats && valid_at(at) && same_at(at, start)) {
        ++r.copies;
        at += frame_size;
    }
    if (r.copies == repeats) {
        if (at + frame_size > len_ && !at_end) {
            return std::nullopt;
        }
        r.continues = valid_at(at) && same_at(at, start);
    }
    // A seventh copy is the same command sent again: what is left over is
    // counted after it, as after any other command.
    const std::optional<std::size_t> gap = gap_after(r.continues ? at + frame_size : at, at_end);
    if (!gap) {
        return std::nullopt;
    }
    r.lost = start + *gap;
    r.clean = *gap == 0;
    return r;
}

// How many bytes from `at` to the next command (a valid frame that another
// copy of it follows) or the end of the stream; more than a frame's worth
// counts as one more than a frame. A lone valid frame does not count: noise
// next to a packet makes one now and then.
std::optional<std::size_t> Decoder::gap_after(std::size_t at, bool at_end) const noexcept {
    for (std::size_t p = at; p <= at + frame_size; ++p) {
        if (p + frame_size > len_) {
            if (!at_end) {
                return std::nullopt;
            }
            if (p == len_) {
                return p - at;
            }
            continue;
        }
        if (!valid_at(p)) {
            continue;
        }
        if (p + 2 * frame_size <= len_) {
            if (same_at(p + frame_size, p)) {
                return p - at;
            }
        } else if (at_end) {
            return p - at; // the stream ends within its next copy
        } else {
            return std::nullopt;
        }
    }
    return frame_size + 1;
}

Decoder::Choice Decoder::choose(const std::array<Reading, frame_size>& readings, std::size_t count,
                                bool after_pause) noexcept {
    // The runs with the most copies, then the fewest bytes left outside
    // frames.
    const auto copies = [&](std::size_t i) { return readings[i].copies; };
    unsigned most = 0;
    for (std::size_t i = 0; i < count; ++i) {
        most = std::max(most, copies(i));
    }
    std::size_t fewest = std::numeric_limits<std::size_t>::max();
    for (std::size_t i = 0; i < count; ++i) {
        fewest = copies(i) == most ? std::min(fewest, readings[i].lost) : fewest;
    }
    Choice c;
    std::size_t tied = 0;
    for (std::size_t i = 0; i < count; ++i) {
        c.tied[i] = copies(i) == most && readings[i].lost == fewest;
        tied += c.tied[i] ? 1 : 0;
    }
    c.ambiguous = tied > 1;
    // Where that does not tell, the reading shown is the frame right after
    // a pause (a host's packet starts there, unless a stray byte does),
    // else the first after which the stream goes on at once, else the
    // earliest.
    c.winner = count;
    for (std::size_t i = 0; i < count && c.winner == count; ++i) {
        c.winner = c.tied[i] && readings[i].clean ? i : count;
    }
    for (std::size_t i = 0; i < count && c.winner == count; ++i) {
        c.winner = c.tied[i] ? i : count;
    }
    if (c.ambiguous && c.tied[0] && after_pause) {
        c.winner = 0;
    }
    return c;
}

bool Decoder::decide(bool at_end) {
    // A frame that goes on with the run being collected keeps its alignment.
    const bool continues_run = run_.repeats > 0 && run_.address == buf_[1] && run_.command == buf_[2] &&
                               run_.parameter == buf_[3];
    if (skipped_ == 0 && continues_run) {
        take(buf_.data(), offset_);
        drop(frame_size);
        return true;
    }

    // The alignments that compete: here, and each later 0x0D of this frame
    // where a valid frame starts as well.
    std::array<std::size_t, frame_size> starts{};
    std::size_t count = 1;
    for (std::size_t q = 1; q < frame_size; ++q) {
        if (buf_[q] != start_byte) {
            continue;
        }
        if (len_ < q + frame_size && !at_end) {
            return false;
        }
        if (valid_at(q)) {
            starts[count++] = q;
        }
    }
    if (count == 1 && skipped_ == 0) {
        take(buf_.data(), offset_);
        drop(frame_size);
        return true;
    }

    std::array<Reading, frame_size> readings{};
    std::size_t continuing = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::optional<Reading> r = follow(starts[i], at_end);
        if (!r) {
            return false;
        }
        readings[i] = *r;
        continuing += r->continues ? 1 : 0;
    }
    if (continuing > 1 && !readings[0].continues) {
        // The repetition starts at a later 0x0D: the frame here has fewer
        // copies than the readings that go on, so whichever of them wins,
        // the bytes before the first of them are left over. Only then does
        // the repetition start at the front, where its periods are counted.
        std::size_t first = 1;
        while (!readings[first].continues) {
            ++first;
        }
        damaged(DecodedEvent::Kind::partial_frame, buf_.data(), starts[first], offset_);
        drop(starts[first]);
        return true;
    }
    if (continuing > 1) {
        // The same frame repeats back to back, so what each reading leaves
        // over shows only where the repetition ends. Whole periods are
        // counted, not kept.
        if (skipped_ == 0) {
            skipped_fresh_ = fresh_;
        }
        ++skipped_;
        drop(frame_size);
        return true;
    }

    const Choice choice = choose(readings, count, skipped_ > 0 ? skipped_fresh_ : fresh_);
    const std::size_t winner = choice.winner;
    const bool ambiguous = choice.ambiguous;
    taking_ambiguous_ = ambiguous;
    taking_other_count_ = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (ambiguous && choice.tied[i] && i != winner) {
            std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(starts[i]), frame_size,
                        taking_others_[taking_other_count_++].begin());
        }
    }
    // Played back as if read byte by byte: the bytes before the chosen
    // frame are what is left of another, then its copies.
    const std::size_t start = starts[winner];
    const std::uint64_t region = offset_ - frame_size * skipped_;
    if (start > 0) {
        damaged(DecodedEvent::Kind::partial_frame, buf_.data(), start, region);
    }
    const std::uint64_t copies = skipped_ + readings[winner].copies;
    for (std::uint64_t k = 0; k < copies; ++k) {
        take(buf_.data() + start, region + start + frame_size * k);
    }
    taking_ambiguous_ = false;
    taking_other_count_ = 0;
    skipped_ = 0;
    drop(start + frame_size * readings[winner].copies);
    return true;
}

void Decoder::take(const std::uint8_t* frame, std::uint64_t offset) {
    const bool same = run_.repeats > 0 && run_.address == frame[1] && run_.command == frame[2] &&
                      run_.parameter == frame[3];
    if (!same) {
        close_run();
        run_ = DecodedEvent{};
        run_.kind = DecodedEvent::Kind::command;
        run_.address = frame[1];
        run_.command = frame[2];
        run_.parameter = frame[3];
        run_.checksum = frame[4];
        run_.offset = offset;
        std::copy_n(frame, frame_size, run_.bytes.begin());
        run_.size = frame_size;
    }
    if (taking_ambiguous_ && !run_.ambiguous) {
        run_.ambiguous = true;
        run_.others = taking_others_;
        run_.other_count = taking_other_count_;
    }
    ++run_.repeats;
    ++run_places_;
    if (run_places_ >= repeats) {
        close_run();
    }
}

void Decoder::damaged(DecodedEvent::Kind kind, const std::uint8_t* bytes, std::size_t count,
                      std::uint64_t offset) {
    DecodedEvent event{};
    event.kind = kind;
    event.offset = offset;
    std::copy_n(bytes, count, event.bytes.begin());
    event.size = count;
    if (kind == DecodedEvent::Kind::bad_checksum) {
        event.address = bytes[1];
        event.command = bytes[2];
        event.parameter = bytes[3];
        event.checksum = bytes[4];
        event.repeats = 1;
    }
    sink_.on_event(event);
    // A copy lost inside a packet still takes its place there, so that the
    // next packet of the same command is counted as a command of its own.
    if (run_.repeats > 0 && ++run_places_ >= repeats) {
        close_run();
    }
}

void Decoder::close_run() {
    if (run_.repeats > 0) {
        const DecodedEvent done = run_;
        run_.repeats = 0;
        run_places_ = 0;
        sink_.on_event(done);
    }
}

void Decoder::close_stray() {
    if (stray_.size > 0) {
        const DecodedEvent done = stray_;
        stray_.size = 0;
        sink_.on_event(done);
    }
}

void Decoder::drop(std::size_t count) {
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(count), buf_.begin() + static_cast<std::ptrdiff_t>(len_),
              buf_.begin());
    len_ -= count;
    offset_ += count;
    fresh_ = false;
}

} // namespace orvane
