/*
 * Reads files whole into memory with three degrees of strictness. read_file_text takes whatever
 * fopen can read and sets no size limit, read_small_file takes only a regular file within a limit,
 * and read_secret_file builds on it with the owner-only check and drops one final line end.
 * Failures to open or read come back in the result's error field. The two strict readers then
 * return no text, while read_file_text may leave what it had read beside the error.
 */
#include "config/file_text.hpp"

#include "core/concat.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // An fstat error skips the loop. fread returns 0 both at the end and on an error, so ferror
    // has to tell them apart afterwards.
    for (std::size_t n; !out.error && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
        out.text.append(buf, n);
    }
    if (!out.error && std::ferror(f) != 0) {
        out.error = std::error_code(EIO, std::generic_category());
    }
    // Read-only: a failed close loses nothing read, but it is still an error.
    if (std::fclose(f) != 0 && !out.error) {
        out.error = std::error_code(errno, std::generic_category());
    }
    return out;
}

namespace {

// Picks the largest unit that divides the size evenly, so nothing is rounded: 1048576 gives "1
// MiB", 65536 gives "64 KiB" and 1500 stays "1500 bytes".
std::string size_text(std::size_t bytes) {
    constexpr std::size_t kib = 1024;
    if (bytes % (kib * kib) == 0) {
        return std::to_string(bytes / (kib * kib)) + " MiB";
    }
    if (bytes % kib == 0) {
        return std::to_string(bytes / kib) + " KiB";
    }
    return std::to_string(bytes) + " bytes";
}

const char* kind_of(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "a directory";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFIFO:
        return "a FIFO";
    case S_IFSOCK:
        return "a socket";
    default:
        return "not a regular file";
    }
}

// What is wrong with a file of this status, or "".
std::string refusal(const std::string& path, const struct stat& st, std::size_t max_bytes, std::string_view what,
                    bool owner_only) {
    // The type is checked first because a device or FIFO can report size 0, which would pass the
    // size check below.
    if (!S_ISREG(st.st_mode)) {
        return concat({path, ": ", kind_of(st.st_mode), ", not a regular file; ", what, " must be a plain file"});
    }
    // One bit for the group or others is enough to refuse: 0640 leaves 0040 after the mask, 0600
    // leaves 0.
    if (owner_only && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return concat({path, ": the group or others may read or change it; allow its owner only (chmod 600 ", path,
                       ")"});
    }
    if (static_cast<std::size_t>(st.st_size) > max_bytes) {
        return concat({path, ": ", std::to_string(st.st_size), " bytes; ", what, " may have at most ",
                       size_text(max_bytes)});
    }
    return "";
}

std::string errno_text(const std::string& path, int error) {
    return concat({path, ": ", std::generic_category().message(error)});
}

}  // namespace

SmallFile read_small_file(const std::string& path, std::size_t max_bytes, std::string_view what, bool owner_only) {
    // Looked at by name first, so that a device is not even opened (opening
    // a serial port changes its modem lines); then again on the descriptor,
    // which is what is read.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        return {"", errno_text(path, errno)};
    }
    if (std::string why = refusal(path, st, max_bytes, what, owner_only); !why.empty()) {
        return {"", std::move(why)};
    }
    // The name may lead to something else since stat, so O_NONBLOCK keeps the open from waiting on
    // a FIFO and O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return {"", errno_text(path, errno)};
    }
    SmallFile out;
    if (::fstat(fd, &st) != 0) {
        out.error = errno_text(path, errno);
    } else {
        out.error = refusal(path, st, max_bytes, what, owner_only);
    }
    // One byte more than allowed tells a file that grew since fstat.
    char buf[4096];
    // Runs until the end of the file or the first error. The size is tested before each append, so
    // the text never exceeds max_bytes, even if the file keeps growing.
    while (out.error.empty()) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            out.error = errno_text(path, errno);
        } else if (n == 0) {
            break;
        } else if (out.text.size() + static_cast<std::size_t>(n) > max_bytes) {
            out.error = concat({path, ": grew over ", size_text(max_bytes), " while read; ", what,
                                " may have at most ", size_text(max_bytes)});
        } else {
            out.text.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);  // read-only: nothing is lost if it fails
    // A partial text must not pass for the whole file, so an error empties it.
    if (!out.error.empty()) {
        out.text.clear();
    }
    return out;
}

SecretFile read_secret_file(const std::string& path, std::size_t max_bytes, std::string_view what) {
    SmallFile file = read_small_file(path, max_bytes, what, true);
    if (!file.error.empty()) {
        return {"", std::move(file.error)};
    }
    std::string& s = file.text;
    // Takes off a single "\n" or "\r\n" only: "abc\r\n" becomes "abc", "abc\n\n" keeps one "\n",
    // and a lone "\r" at the end stays.
    if (!s.empty() && s.back() == '\n') {
        s.pop_back();
        if (!s.empty() && s.back() == '\r') {
            s.pop_back();
        }
    }
    return {std::move(s), ""};
}

}  // namespace orvaned
