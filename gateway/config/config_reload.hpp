// SIGHUP's reading of the configuration file, on a thread of its own so
// that the event loop never waits for the disk; the file is read and checked
// whole there, and the outcome is handed to the loop.
#ifndef ORVANE_GATEWAY_CONFIG_RELOAD_HPP
#define ORVANE_GATEWAY_CONFIG_RELOAD_HPP

#include "config/background_read.hpp"
#include "config/config.hpp"

#include <functional>
#include <string>
#include <variant>

namespace boost::asio {
class io_context;
}

namespace orvaned {

class ConfigReload {
public:
    // `done` runs on `io`'s loop with the file's configuration, or with why
    // it was refused.
    using Done = std::function<void(const std::variant<Config, ConfigError>&)>;
    ConfigReload(boost::asio::io_context& io, std::string path, Done done);

    // Reads the file; asked again while a read is under way, reads it once
    // more after that one.
    void start() { read_.start(); }

private:
    const std::string path_;
    const Done done_;
    BackgroundRead read_;  // last: its thread may use the two above
};

}  // namespace orvaned

#endif
