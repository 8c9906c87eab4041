/*
 * Looks for the first thing that would keep the state database from being written, from the
 * outside in: the folder's existence, its type, its permissions, then the database file if there
 * is one. Each check relies on those before it, and the first failure ends the search. Only an
 * absent folder is marked missing, which lets --check warn instead of failing.
 */
#include "state_folder.hpp"

#include "core/concat.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace orvaned {

namespace {

// The unit's StateDirectory=orvane.
constexpr std::string_view service_folder = "/var/lib/orvane";

// AT_EACCESS tests the effective user, the one who() names. Making a file in a folder takes
// execute permission as well as write.
bool writable(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0; }

std::string who() { return "this user (uid " + std::to_string(::geteuid()) + ")"; }

// Who makes the folder: systemd, for the service's own only.
std::string service_note(const std::string& folder) {
    if (folder == service_folder) {
        return "systemd makes it for the service (StateDirectory=orvane in orvaned.service)";
    }
    return concat({"systemd's StateDirectory=orvane makes ", service_folder, " for the service, not this one"});
}

}  // namespace

std::optional<StateFolderProblem> state_folder_problem(const std::string& database_path) {
    const std::filesystem::path parent = std::filesystem::path(database_path).parent_path();
    const std::string folder = parent.empty() ? "." : parent.string();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        // Saved at once, since the calls that build the message may change errno.
        const int error = errno;
        if (error != ENOENT) {
            return StateFolderProblem{false, concat({"the state folder ", folder, " cannot be reached by ", who(),
                                                     ": ", std::strerror(error)})};
        }
        // Could this user make it? The nearest folder that exists says.
        std::filesystem::path up = parent.parent_path();
        // Climbs to the nearest ancestor found, whose permissions decide whether the advice says
        // "as root". For a/b/state.db with neither folder there, `up` goes from a to empty, and
        // the current folder is tested. The root is its own parent, so the last condition ends the
        // loop there.
        while (!up.empty() && ::access(up.c_str(), F_OK) != 0 && up != up.parent_path()) {
            up = up.parent_path();
        }
        const bool could = writable(up.empty() ? "." : up.string());
        return StateFolderProblem{
            true, concat({"the state folder ", folder, " does not exist: ", service_note(folder), "; ",
                          folder == service_folder ? "to start orvaned otherwise, make it first" : "make it first",
                          could ? "" : " as root", ": install -d -m 0750 ", folder})};
    }
    if (!S_ISDIR(st.st_mode)) {
        return StateFolderProblem{false, concat({"the state folder ", folder, " is not a folder"})};
    }
    if (!writable(folder)) {
        const int error = errno;
        return StateFolderProblem{
            false, concat({"the state folder ", folder, " cannot be written by ", who(), ": ", std::strerror(error),
                           folder == service_folder ? "; systemd gives it to the service's user when the service "
                                                      "starts (StateDirectory=orvane in orvaned.service)"
                                                    : ""})};
    }
    if (::stat(database_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return StateFolderProblem{false, concat({"the state database ", database_path, " is not a file"})};
    }
    // A database that does not exist yet is no problem, as SQLite creates it in the folder; an
    // existing one must allow both reading and writing.
    if (::access(database_path.c_str(), F_OK) == 0 &&
        ::faccessat(AT_FDCWD, database_path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
        const int error = errno;
        return StateFolderProblem{false, concat({"the state database ", database_path, " cannot be written by ",
                                                 who(), ": ", std::strerror(error)})};
    }
    return std::nullopt;
}

}  // namespace orvaned
