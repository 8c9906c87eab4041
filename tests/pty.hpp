// A pseudo-terminal pair standing in for a serial line: the library opens
// the slave by its path, the test reads what arrives at the master.
#ifndef ORVANE_TESTS_PTY_HPP
#define ORVANE_TESTS_PTY_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::test {

class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& path() const { return path_; }
    int master() const { return master_; }

    // Everything that arrives within `quiet_ms` of the last byte.
    std::vector<std::uint8_t> drain(int quiet_ms = 100);
    // Reads until `count` bytes arrived (or `timeout_ms` passed).
    std::vector<std::uint8_t> read_exactly(std::size_t count, int timeout_ms = 5000);

    // The far end goes away.
    void close_master();

private:
    int master_ = -1;
    std::string path_;
};

// Number of descriptors this process has open.
int open_descriptor_count();

} // namespace orvane::test

#endif
