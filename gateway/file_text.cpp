/*
 * Reads a whole file into memory with its mode, and on top of that yields a one-line secret,
 * refusing a file open to more than its owner; failures come back as values, the first one met
 * being kept.
 */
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
    // No early return here: the error makes the loop below skip reading, and control still reaches
    // fclose, so the stream is not leaked.
    if (fstat(fileno(f), &st) != 0) {
        out.error = std::error_code(errno, std::generic_category());
    }
    out.mode = st.st_mode;
    char buf[4096];
    for (std::size_t n; !out.error && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
        out.text.append(buf, n);
    }
    // fread gives 0 both at the end of the file and on a failure; ferror tells them apart, so a
    // cut-off text is not taken for a whole one.
    if (!out.error && std::ferror(f) != 0) {
        out.error = std::error_code(EIO, std::generic_category());
    }
    // Read-only: a failed close loses nothing read, but it is still an error.
    if (std::fclose(f) != 0 && !out.error) {
        out.error = std::error_code(errno, std::generic_category());
    }
    return out;
}

SecretFile read_secret_file(const std::string& path) {
    FileText file = read_file_text(path);
    if (file.error) {
        return {"", path + ": " + file.error.message()};
    }
    // Mode 0640 leaves 040 under this mask and is refused; 0600 and 0400 leave 0 and pass.
    if ((file.mode & (S_IRWXG | S_IRWXO)) != 0) {
        return {"", path + ": the group or others may read or change it; allow its owner only (chmod 600 " + path +
                        ")"};
    }
    std::string& s = file.text;
    // One line end goes, no more: "abc\r\n" gives "abc", "abc\n\n" keeps one "\n", and a lone "\r"
    // stays. An empty file gives an empty secret without an error.
    if (!s.empty() && s.back() == '\n') {
        s.pop_back();
        if (!s.empty() && s.back() == '\r') {
            s.pop_back();
        }
    }
    return {std::move(s), ""};
}

}  // namespace orvaned
