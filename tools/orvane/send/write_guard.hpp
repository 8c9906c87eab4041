// Brackets the write of each packet, so that a stop asked for meanwhile
// (Ctrl-C on Windows) takes effect between packets, never inside one. main
// makes the platform's guard. Linux needs none: the library waits until
// each packet has left, so the next goes whole into an empty kernel buffer
// in one write, and SIGINT's default action ends the process between them.
#ifndef ORVANE_TOOLS_WRITE_GUARD_HPP
#define ORVANE_TOOLS_WRITE_GUARD_HPP

namespace orvane::cli {

class WriteGuard {
public:
    WriteGuard() = default;
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    virtual ~WriteGuard() = default;

    // Before a packet: false when the run is stopping and the packet must
    // not start.
    virtual bool begin() noexcept = 0;
    // After the packet; a stop asked for during it takes effect here.
    virtual void end() noexcept = 0;
};

} // namespace orvane::cli

#endif
