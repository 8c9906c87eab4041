/*
 * Adds and removes tokens by replacing the tokens file whole, and makes new secrets. Both changes
 * take the same path: read_current locks the folder, then reads and checks the file; the caller
 * builds the new text; replace writes that to a temporary file and renames it over the old one.
 * The lock lives in the Current that the caller holds, so it covers everything from the read to
 * the rename. A failure before the rename leaves the old file as it was.
 */
#include "config/tokens_file.hpp"

#include "config/file_text.hpp"
#include "core/concat.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

namespace orvaned {

namespace {

std::string system_reason(int error) { return std::strerror(error); }

// A descriptor closed when it goes.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // A copy would close the same number twice, and by then it could belong to another open file.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// The tokens file as it is, read under the lock of its folder, so that two
// commands changing it take turns and neither loses the other's change.
struct Current {
    std::string path;    // where it is, links followed
    std::string folder;  // where its replacement is written
    // Held by pointer because a Descriptor can be neither copied nor moved, while Current is
    // returned by value. Closing it releases the lock.
    std::unique_ptr<Descriptor> lock;
    bool exists = false;
    struct stat status {};
    std::string text;  // without a final line end
    Tokens tokens;
    std::string error;
};

Current read_current(const std::string& given) {
    Current c;
    std::error_code ec;
    // Following links makes the later rename replace the file a link points to, not the link
    // itself. canonical fails for a file that does not exist yet, and the path is then used as
    // given.
    const std::filesystem::path resolved = std::filesystem::canonical(given, ec);
    c.path = ec ? given : resolved.string();
    const std::filesystem::path folder = std::filesystem::path(c.path).parent_path();
    // A bare file name such as "tokens" has no parent path and means the current folder.
    c.folder = folder.empty() ? "." : folder.string();
    // The folder is locked and not the file, because each change puts a new file under the name,
    // and a lock on the old one would not hold back a command that opens the new one.
    c.lock = std::make_unique<Descriptor>(::open(c.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (c.lock->fd < 0) {
        c.error = concat({"cannot open ", c.folder, ", the tokens file's folder: ", system_reason(errno)});
        return c;
    }
    if (::flock(c.lock->fd, LOCK_EX) != 0) {
        c.error = concat({"cannot lock ", c.folder, ": ", system_reason(errno)});
        return c;
    }
    // Done only once the lock is held, so the status is that of the file left by the previous
    // holder. A file that does not exist is no error here: exists stays false, add_token starts a
    // new file and remove_token refuses.
    if (::stat(c.path.c_str(), &c.status) != 0) {
        if (errno != ENOENT) {
            c.error = concat({"cannot look at ", c.path, ": ", system_reason(errno)});
        }
        return c;
    }
    c.exists = true;
    SecretFile file = read_secret_file(c.path, tokens_file_max_bytes, "a tokens file");
    if (!file.error.empty()) {
        c.error = std::move(file.error);
        return c;
    }
    auto parsed = parse_tokens(file.secret, given);
    if (auto* err = std::get_if<std::string>(&parsed)) {
        c.error = concat({*err, " (correct the file first)"});
        return c;
    }
    c.text = std::move(file.secret);
    c.tokens = std::move(std::get<Tokens>(parsed));
    return c;
}

// Writes `text` to a new file in the folder, with `mode` and `owner`,
// flushed to the disk, and renames it over `c.path`.
std::string replace(const Current& c, const std::string& text, mode_t mode, const FileOwner& owner) {
    // The temporary file sits beside the target because rename is atomic only within one file
    // system.
    std::string temp = c.path + ".XXXXXX";
    // mkstemp makes it 600: the secrets are never readable by others, even
    // for a moment.
    const Descriptor file(::mkstemp(temp.data()));
    if (file.fd < 0) {
        return concat({"cannot make a file in ", c.folder, ": ", system_reason(errno)});
    }
    // The reason is put together before unlink, which may overwrite errno.
    const auto fail = [&temp](std::string_view what) {
        std::string why = concat({what, " ", temp, ": ", system_reason(errno)});
        ::unlink(temp.c_str());
        return why;
    };
    // Changing the owner usually needs privileges, so it is not tried when the process's own ids
    // are the ones wanted.
    if ((owner.uid != ::geteuid() || owner.gid != ::getegid()) && ::fchown(file.fd, owner.uid, owner.gid) != 0) {
        return fail("cannot give the owner " + std::to_string(owner.uid) + ":" + std::to_string(owner.gid) + " to");
    }
    // The mask drops the file type bits that st_mode carries: 0100600 becomes 0600. It follows
    // fchown, which may clear the set-id bits.
    if (::fchmod(file.fd, mode & 07777) != 0) {
        return fail("cannot set the mode of");
    }
    // write may take fewer bytes than offered, so each turn goes on from what is done.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(file.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return fail("cannot write");
        }
        done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, or a crash could leave the tokens file's name on incomplete
    // contents.
    if (::fsync(file.fd) != 0) {
        return fail("cannot flush");
    }
    if (::rename(temp.c_str(), c.path.c_str()) != 0) {
        return fail("cannot rename to " + c.path);
    }
    // The rename itself is on the disk once the folder is.
    if (::fsync(c.lock->fd) != 0) {
        return concat({"cannot flush ", c.folder, ": ", system_reason(errno)});
    }
    return {};
}

// Puts back the line end that read_secret_file removed. Empty text stays empty, so a new file does
// not begin with a blank line.
std::string with_line_end(const std::string& text) { return text.empty() ? text : text + "\n"; }

}  // namespace

NewSecret new_token_secret() {
    // The 32 random bytes become 64 hex digits, well over token_secret_min_chars.
    std::array<unsigned char, 32> bytes{};
    for (std::size_t got = 0; got < bytes.size();) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return {{}, "cannot read the system's random source: " + system_reason(errno)};
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char b : bytes) {
        // The high half of the byte comes first: 0xa7 is written "a7".
        hex += digits[b >> 4];
        hex += digits[b & 0xf];
    }
    return {hex, {}};
}

std::string add_token(const std::string& path, const Token& token, const std::optional<FileOwner>& new_file_owner) {
    if (std::string why = token_name_problem(token.name); !why.empty()) {
        return why;
    }
    const Current c = read_current(path);
    if (!c.error.empty()) {
        return c.error;
    }
    const auto& held = c.tokens.all();
    // parse_tokens would refuse the second name too, but only by line number; checking here lets
    // the error say what to do.
    if (std::any_of(held.begin(), held.end(), [&token](const Token& t) { return t.name == token.name; })) {
        return concat({"a token named ", token.name, " is already in ", path,
                       ": choose another name, or remove it first (orvaned token remove ", token.name, ")"});
    }
    const std::string line = concat({token.name, " ", scope_name(token.scope), " ", token.secret});
    const std::string text = with_line_end(c.text) + line + "\n";
    // The file as the gateway will read it: what it would refuse is not written.
    if (auto parsed = parse_tokens(text, path); std::holds_alternative<std::string>(parsed)) {
        return std::get<std::string>(parsed);
    }
    // An existing file keeps its owner and group; new_file_owner counts only when the file is
    // being created, with the process's effective ids as the fallback.
    const FileOwner owner = c.exists                 ? FileOwner{c.status.st_uid, c.status.st_gid}
                            : new_file_owner.has_value() ? *new_file_owner
                                                     : FileOwner{::geteuid(), ::getegid()};
    return replace(c, text, c.exists ? c.status.st_mode : mode_t{0600}, owner);
}

std::variant<std::size_t, std::string> remove_token(const std::string& path, std::string_view name) {
    const Current c = read_current(path);
    if (!c.error.empty()) {
        return c.error;
    }
    if (!c.exists) {
        return concat({path, " does not exist: there is no token to remove"});
    }
    std::istringstream in(c.text);
    std::string kept;
    bool found = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string first;
        // The whole first word must match, so removing "door" leaves "door2" alone. Other lines,
        // comments and blanks included, are copied as they stand.
        if (fields >> first && first == name) {
            found = true;
            continue;
        }
        kept += line + "\n";
    }
    if (!found) {
        return concat({"no token named ", name, " in ", path});
    }
    // Removing the last token leaves the file in place, empty or with its comments only.
    if (std::string why = replace(c, kept, c.status.st_mode, {c.status.st_uid, c.status.st_gid}); !why.empty()) {
        return why;
    }
    // Names are unique in a parsed file, so removing a token lowers the count by exactly one.
    return c.tokens.size() - 1;
}

}  // namespace orvaned
