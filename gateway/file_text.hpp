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

}  // namespace orvaned

#endif
