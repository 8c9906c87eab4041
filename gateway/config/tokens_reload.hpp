// Re-reading the tokens file (SIGHUP) on a thread of its own, so that the
// event loop never waits for the disk; the outcome is handed to the loop.
#ifndef ORVANE_GATEWAY_TOKENS_RELOAD_HPP
#define ORVANE_GATEWAY_TOKENS_RELOAD_HPP

#include "config/background_read.hpp"
#include "config/tokens.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace boost::asio {
class io_context;
}

namespace orvaned {

class TokensReload {
public:
    // `done` runs on `io`'s loop with the new tokens, or with why the old
    // ones stay: the file cannot be read or is broken, or it holds no
    // tokens (an empty file would lock every client out; to revoke every
    // token, stop the gateway).
    using Done = std::function<void(std::variant<Tokens, std::string>)>;
    TokensReload(boost::asio::io_context& io, std::string path, Done done);

    // Reads the file; asked again while a read is under way, reads it once
    // more after that one, so the last change is never missed.
    void start() { read_.start(); }

private:
    const std::string path_;
    const Done done_;
    BackgroundRead read_;  // last: its thread may use the two above
};

// The reload that replaces `tokens` with the file's new ones, says so in the
// log, then calls `changed`; a file that cannot be used is logged and the
// old tokens stay.
[[nodiscard]] std::unique_ptr<TokensReload> tokens_reload_into(boost::asio::io_context& io, std::string path,
                                                               std::optional<Tokens>& tokens,
                                                               std::function<void()> changed);

}  // namespace orvaned

#endif
