#include "port_holder.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace orvane::cli {
namespace {

std::optional<PortHolder> process(long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    PortHolder holder{pid, {}};
    if (!std::getline(comm, holder.name)) {
        return std::nullopt;
    }
    return holder;
}

// /proc/locks: "1: FLOCK  ADVISORY  WRITE 4242 00:05:1234 0 EOF", the
// device in hex and the inode of the locked file; "->" marks a waiter.
std::optional<PortHolder> lock_holder(const struct stat& device) {
    std::ifstream locks("/proc/locks");
    for (std::string text; std::getline(locks, text);) {
        std::istringstream words(text);
        std::string number, kind, mode, access, id;
        long pid = 0;
        if (!(words >> number >> kind) || kind == "->" || !(words >> mode >> access >> pid >> id)) {
            continue;
        }
        unsigned int major_number = 0;
        unsigned int minor_number = 0;
        unsigned long long inode = 0;
        char colon1 = 0;
        char colon2 = 0;
        std::istringstream parts(id);
        if (parts >> std::hex >> major_number >> colon1 >> minor_number >> colon2 >> std::dec >> inode &&
            makedev(major_number, minor_number) == device.st_dev && inode == device.st_ino) {
            return process(pid);
        }
    }
    return std::nullopt;
}

// A process with the device open, from /proc/PID/fd.
std::optional<PortHolder> opener(const struct stat& device) {
    namespace fs = std::filesystem;
    std::error_code error;
    for (fs::directory_iterator p("/proc", error), end; !error && p != end; p.increment(error)) {
        const std::string pid = p->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code fd_error;
        for (fs::directory_iterator fd(p->path() / "fd", fd_error), fd_end; !fd_error && fd != fd_end;
             fd.increment(fd_error)) {
            struct stat st {};
            if (::stat(fd->path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device.st_rdev) {
                return process(std::stol(pid));
            }
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<PortHolder> port_holder(const std::string& port) {
    struct stat device {};
    if (::stat(port.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) {
        return std::nullopt;
    }
    if (auto holder = lock_holder(device)) {
        return holder;
    }
    return opener(device);
}

} // namespace orvane::cli
