// The stable names of serial ports: symlinks that udev keeps under
// /dev/serial, read through the file system, so that this works on any
// build and without udev's database.
#include "serial_ports.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

namespace orvane::serial_ports {
namespace {

// Whether two paths lead to the same file, or to the same character device
// through two nodes. (std::filesystem::equivalent refuses devices.)
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) {
        return false;
    }
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) {
        return true;
    }
    return S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

} // namespace

std::vector<std::string> links_to(const std::string& path, const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code link_error;
        if (it->is_symlink(link_error) && same_file(it->path().string(), path)) {
            found.push_back(it->path().string());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string stable_name(const std::string& path, const std::string& folder) {
    const std::string under_serial = "/dev/serial/";
    const std::string under_folder = folder + "/";
    if (path.starts_with(under_serial) || path.starts_with(under_folder)) {
        return "";
    }
    const std::vector<std::string> names = links_to(path, folder);
    return names.size() == 1 ? names.front() : "";
}

std::optional<dev_t> device_number(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        return std::nullopt;
    }
    return st.st_rdev;
}

} // namespace orvane::serial_ports
