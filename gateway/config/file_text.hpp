// Reading a small text file whole, with its permission bits taken from the
// open file (not looked up again by name).
#ifndef ORVANE_GATEWAY_FILE_TEXT_HPP
#define ORVANE_GATEWAY_FILE_TEXT_HPP

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace orvaned {

struct FileText {
    std::string text;
    mode_t mode = 0;
    std::error_code error;  // set when the file could not be opened or read
};

// Any readable file, a pipe too (the configuration: --config <(...)).
[[nodiscard]] FileText read_file_text(const std::string& path);

// A file the gateway reads whole, at start and on SIGHUP: it must be a
// regular file of at most `max_bytes` (and with `owner_only`, one that the
// group and others may neither read nor change). All of that is checked on
// the open descriptor before a byte is read, so that /dev/zero cannot fill
// memory, a FIFO cannot hold the reader, and a secret is not read from a
// file that gives it away. `what` names the file in errors ("a tokens
// file"); an error names the path, what is wrong and what to do.
struct SmallFile {
    std::string text;
    std::string error;
};
[[nodiscard]] SmallFile read_small_file(const std::string& path, std::size_t max_bytes, std::string_view what,
                                        bool owner_only = false);

// Secrets kept in a file of their own (a password, the tokens): the text
// without a final line end. Refused as read_small_file does, and when its
// group or others may read or change it.
struct SecretFile {
    std::string secret;
    std::string error;
};
[[nodiscard]] SecretFile read_secret_file(const std::string& path, std::size_t max_bytes, std::string_view what);

}  // namespace orvaned

#endif
