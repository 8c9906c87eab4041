/*
 * Makes a symlink and removes it again when its owner is destroyed. make records the link and its
 * target only once the link exists, and the destructor uses that record to decide whether there is
 * anything of its own to remove.
 */
#include "card_link.hpp"

#include "printable.hpp"

#include <cerrno>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace orvane::cli {
namespace {

// What a failed symlink(2) means at `link`: each its own words, none of them
// about ports.
Failure link_failure(const std::string& link, int error) {
    // A bare name such as card has no parent path, so the hint speaks of "." instead.
    const std::string folder = std::filesystem::path(link).parent_path().string();
    const std::string where = commands::printable(folder.empty() ? "." : folder);
    const std::string shown = commands::printable(link);
    Failure f{"cannot make the link " + shown, std::error_code(error, std::generic_category())};
    switch (error) {
    case ENOENT: f.hint = "the folder " + where + " does not exist"; break;
    case ENOTDIR: f.hint = "a part of " + where + " is not a folder"; break;
    case EACCES:
    case EPERM: f.hint = "you may not create files in " + where; break;
    case EROFS: f.hint = where + " is on a read-only file system"; break;
    case EEXIST: f.hint = "something else appeared at " + shown + " meanwhile"; break;
    default: break;
    }
    return f;
}

} // namespace

MaybeFailure CardLink::make(const std::string& link, const std::string& target) {
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report a dangling one as absent,
    // and symlink would then fail with EEXIST.
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            return Failure{"--link " + commands::printable(link) + ": exists and is not a symlink; not replacing it",
                           {}};
        }
        ::unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        return link_failure(link, errno);
    }
    // Set only after success, so a refused or failed make leaves the destructor nothing to remove.
    link_ = link;
    target_ = target;
    return std::nullopt;
}

CardLink::~CardLink() {
    if (link_.empty()) {
        return;
    }
    // Only our own link: someone may have replaced it meanwhile.
    std::error_code error;
    // The error_code overload reports a failed read through error instead of throwing from the
    // destructor.
    if (std::filesystem::read_symlink(link_, error) == target_ && !error) {
        ::unlink(link_.c_str());
    }
}

} // namespace orvane::cli
