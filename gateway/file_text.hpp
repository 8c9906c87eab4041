// Reading a small text file whole, with its permission bits taken from the
// open file (not looked up again by name).
#ifndef ORVANE_GATEWAY_FILE_TEXT_HPP
#define ORVANE_GATEWAY_FILE_TEXT_HPP

#include <sys/types.h>

#include <string>
#include <system_error>

namespace orvaned {

struct FileText {
    std::string text;
    mode_t mode = 0;
    std::error_code error;  // set when the file could not be opened or read
};

[[nodiscard]] FileText read_file_text(const std::string& path);

// Secrets kept in a file of their own (a password, the tokens): the text
// without a final line end. Refused, with the reason in `error`, when it cannot be
// read or when its group or others may read or change it.
struct SecretFile {
    std::string secret;
    std::string error;
};
[[nodiscard]] SecretFile read_secret_file(const std::string& path);

}  // namespace orvaned

#endif
