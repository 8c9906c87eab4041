/*
 * The read thread loads and checks the file, then returns a closure holding the outcome for done_.
 */
#include "config/config_reload.hpp"

namespace orvaned {

ConfigReload::ConfigReload(boost::asio::io_context& io, std::string path, Done done)
    : path_(std::move(path)), done_(std::move(done)), read_(io, [this]() -> std::function<void()> {
          return [this, loaded = load_config(path_)] { done_(loaded); };
      }) {}

}  // namespace orvaned
