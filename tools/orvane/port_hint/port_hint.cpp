#include "port_hint.hpp"

#include "port_holder.hpp"
#include "printable.hpp"
#include "serial_ports.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::cli {
namespace {

std::string user_name(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return "uid " + std::to_string(uid);
}

std::string group_name(gid_t gid) {
    std::vector<char> buf(16384);
    group gr{};
    group* found = nullptr;
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
        return found->gr_name;
    }
    return "gid " + std::to_string(gid);
}

// The groups this process runs with.
std::vector<gid_t> process_groups() {
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
    const int n = getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<std::size_t>(std::max(n, 0)));
    groups.push_back(getegid());
    return groups;
}

// Whether the user's account lists `gid`, whatever this session runs with.
bool account_has_group(uid_t uid, gid_t gid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
            return false;
        }
    }
    groups.resize(static_cast<std::size_t>(count));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// "crw-rw----", as ls shows it.
std::string mode_text(mode_t mode) {
    std::string out = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : S_ISLNK(mode) ? "l" : S_ISREG(mode) ? "-" : "?";
    const char* letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit) {
        out += (mode & (1U << (8 - bit))) != 0 ? letters[bit] : '-';
    }
    return out;
}

std::string permission_hint(const std::string& port) {
    struct stat st {};
    if (stat(port.c_str(), &st) != 0) {
        return "";
    }
    const std::vector<gid_t> groups = process_groups();
    const bool in_group = std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
    const std::string group = group_name(st.st_gid);
    if (group == "dialout" && !in_group) {
        if (account_has_group(geteuid(), st.st_gid)) {
            return "you are in the dialout group, but this session is not yet: log in again";
        }
        return "serial ports belong to the dialout group: sudo usermod -aG dialout \"$USER\", then log in again";
    }
    std::vector<gid_t> distinct = groups;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::string names;
    for (const gid_t g : distinct) {
        names += (names.empty() ? "" : ", ") + group_name(g);
    }
    return commands::printable(port) + " is " + user_name(st.st_uid) + ":" + group + " " + mode_text(st.st_mode) + "; you are " +
           user_name(geteuid()) + ", in " + names;
}

std::string busy_hint(const std::string& port) {
    const std::optional<PortHolder> holder = port_holder(port);
    if (holder && holder->is_gateway()) {
        return gateway_hint(port, *holder);
    }
    if (holder) {
        return "another program holds the port (" + commands::printable(holder->name) + ", pid " +
               std::to_string(holder->pid) + "); close it and try again";
    }
    return "another program holds the port; close it and try again";
}

} // namespace

std::string port_hint(const std::string& port, int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return permission_hint(port);
    case EBUSY:
#if EWOULDBLOCK != EBUSY
    case EWOULDBLOCK:
#endif
        return busy_hint(port);
    case ENOENT:
        if (serial_ports::udev_available()) {
            return "no such port; 'orvane ports' lists this machine's serial ports and their stable names";
        }
        return "no such port; USB adapters show up as /dev/ttyUSB* or /dev/ttyACM*, stable names under /dev/serial/by-id/";
    case ENOTTY:
        return "this is not a serial port";
    case EIO:
    case ENXIO:
    case ENODEV:
        return "the port has gone away; is the adapter still plugged in?";
    default: return "";
    }
}

} // namespace orvane::cli
