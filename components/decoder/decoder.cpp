#include "decoder.hpp"

namespace orvane {
namespace {

bool valid_at(const std::uint8_t* p) noexcept {
    return p[0] == start_byte &&
           static_cast<std::uint8_t>(p[0] + p[1] + p[2] + p[3] + p[4]) == 0;
}

} // namespace

void Decoder::feed(std::span<const std::uint8_t> data, Sink sink, void* context) {
    sink_ = sink;
    context_ = context;
    for (const std::uint8_t byte : data) {
        buf_[len_++] = byte;
        scan(false);
    }
}

void Decoder::flush(Sink sink, void* context) {
    sink_ = sink;
    context_ = context;
    scan(true);
    close_stray();
    close_run();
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
            damaged(DecodedEvent::Kind::partial_frame, len_);
            continue;
        }
        if (valid_at(buf_.data())) {
            take_frame();
            continue;
        }
        // The five bytes fail. If a valid frame starts at a later 0x0D among
        // them, these bytes are what is left of a frame cut short; else they
        // are one damaged frame. The earliest such 0x0D decides, so wait
        // until it can be checked.
        std::size_t cut = 0;
        for (std::size_t q = 1; q < frame_size; ++q) {
            if (buf_[q] != start_byte) {
                continue;
            }
            if (len_ < q + frame_size) {
                if (!at_end) {
                    return;
                }
                continue;
            }
            if (valid_at(buf_.data() + q)) {
                cut = q;
                break;
            }
        }
        if (cut != 0) {
            damaged(DecodedEvent::Kind::partial_frame, cut);
        } else {
            damaged(DecodedEvent::Kind::bad_checksum, frame_size);
        }
    }
}

void Decoder::take_frame() {
    const bool same = run_.repeats > 0 && run_.address == buf_[1] && run_.command == buf_[2] &&
                      run_.parameter == buf_[3];
    if (!same) {
        close_run();
        run_ = DecodedEvent{};
        run_.kind = DecodedEvent::Kind::command;
        run_.address = buf_[1];
        run_.command = buf_[2];
        run_.parameter = buf_[3];
        run_.checksum = buf_[4];
        run_.offset = offset_;
        for (std::size_t i = 0; i < frame_size; ++i) {
            run_.bytes[i] = buf_[i];
        }
        run_.size = frame_size;
    }
    ++run_.repeats;
    ++run_places_;
    drop(frame_size);
    if (run_places_ >= repeats) {
        close_run();
    }
}

void Decoder::damaged(DecodedEvent::Kind kind, std::size_t count) {
    DecodedEvent event{};
    event.kind = kind;
    event.offset = offset_;
    for (std::size_t i = 0; i < count; ++i) {
        event.bytes[i] = buf_[i];
    }
    event.size = count;
    if (kind == DecodedEvent::Kind::bad_checksum) {
        event.address = buf_[1];
        event.command = buf_[2];
        event.parameter = buf_[3];
        event.checksum = buf_[4];
        event.repeats = 1;
    }
    drop(count);
    emit(event);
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
        emit(done);
    }
}

void Decoder::close_stray() {
    if (stray_.size > 0) {
        const DecodedEvent done = stray_;
        stray_.size = 0;
        emit(done);
    }
}

void Decoder::drop(std::size_t count) {
    for (std::size_t i = count; i < len_; ++i) {
        buf_[i - count] = buf_[i];
    }
    len_ -= count;
    offset_ += count;
}

void Decoder::emit(const DecodedEvent& event) {
    if (sink_ != nullptr) {
        sink_(context_, event);
    }
}

const char* command_name(std::uint8_t command) noexcept {
    switch (command) {
    case cmd::set_address: return "set address";
    case cmd::send_byte: return "send byte";
    case cmd::clear_relay: return "clear relay";
    case cmd::display_address: return "display address";
    case cmd::emergency_stop: return "emergency stop";
    case cmd::force_address_reset: return "force address reset";
    case cmd::set_relay: return "set relay";
    case cmd::toggle_relay: return "toggle relay";
    default: return nullptr;
    }
}

int relay_of(std::uint8_t command, std::uint8_t parameter) noexcept {
    const bool switches = command == cmd::set_relay || command == cmd::clear_relay ||
                          command == cmd::toggle_relay;
    if (!switches || parameter < '1' || parameter > '8') {
        return 0;
    }
    return parameter - '0';
}

} // namespace orvane
