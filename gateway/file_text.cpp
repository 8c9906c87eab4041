#include "file_text.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace orvaned {

FileText read_file_text(const std::string& path) {
    FileText out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        out.error = std::error_code(errno, std::generic_category());
        return out;
    }
    struct stat st{};
    if (fstat(fileno(f), &st) != 0) {
        out.error = std::error_code(errno, std::generic_category());
    }
    out.mode = st.st_mode;
    char buf[4096];
    for (std::size_t n; !out.error && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
        out.text.append(buf, n);
    }
    if (!out.error && std::ferror(f) != 0) {
        out.error = std::error_code(EIO, std::generic_category());
    }
    std::fclose(f);
    return out;
}

}  // namespace orvaned
