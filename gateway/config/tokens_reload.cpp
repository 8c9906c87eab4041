#include "config/tokens_reload.hpp"

#include "core/log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace orvaned {

TokensReload::TokensReload(boost::asio::io_context& io, std::string path, Done done)
    : io_(io), path_(std::move(path)), done_(std::move(done)) {}

TokensReload::~TokensReload() { reader_.join(); }

void TokensReload::start() {
    if (reading_) {
        again_ = true;
        return;
    }
    reading_ = true;
    // The loop is kept from running out of work while the file is read.
    boost::asio::post(reader_, [this, work = boost::asio::make_work_guard(io_)] {
        auto loaded = load_tokens(path_);
        if (const auto* tokens = std::get_if<Tokens>(&loaded); tokens != nullptr && tokens->size() == 0) {
            loaded = path_ + ": no tokens in it; to revoke every token, stop the gateway";
        }
        boost::asio::post(io_, [this, loaded = std::move(loaded)]() mutable {
            reading_ = false;
            done_(std::move(loaded));
            if (again_) {
                again_ = false;
                start();
            }
        });
    });
}

std::unique_ptr<TokensReload> tokens_reload_into(boost::asio::io_context& io, std::string path,
                                                 std::optional<Tokens>& tokens, std::function<void()> changed) {
    return std::make_unique<TokensReload>(
        io, std::move(path), [&tokens, changed = std::move(changed)](std::variant<Tokens, std::string> t) {
            if (const auto* err = std::get_if<std::string>(&t)) {
                log_line("keeping the old tokens: " + *err);
                return;
            }
            tokens = std::move(std::get<Tokens>(t));
            log_line("tokens re-read: " + std::to_string(tokens->size()));
            changed();
        });
}

}  // namespace orvaned
