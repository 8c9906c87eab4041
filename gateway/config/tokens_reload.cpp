/*
 * Loads the tokens file in two stages: the function given to `read_` does the loading and returns
 * a second one, which passes the outcome to `done_`.
 */
#include "config/tokens_reload.hpp"

#include "core/log.hpp"

namespace orvaned {

TokensReload::TokensReload(boost::asio::io_context& io, std::string path, Done done)
    : path_(std::move(path)), done_(std::move(done)), read_(io, [this]() -> std::function<void()> {
          auto loaded = load_tokens(path_);
          // A file that loads but holds no tokens becomes an error string here, so it takes the
          // same path as an unreadable one.
          if (const auto* tokens = std::get_if<Tokens>(&loaded); tokens != nullptr && tokens->size() == 0) {
              loaded = path_ + ": no tokens in it; to revoke every token, stop the gateway";
          }
          return [this, loaded = std::move(loaded)] { done_(loaded); };
      }) {}

std::unique_ptr<TokensReload> tokens_reload_into(boost::asio::io_context& io, std::string path,
                                                 std::optional<Tokens>& tokens, std::function<void()> changed) {
    // `tokens` is captured by reference, so it must outlive the returned reload.
    return std::make_unique<TokensReload>(
        io, std::move(path), [&tokens, changed = std::move(changed)](std::variant<Tokens, std::string> t) {
            if (const auto* err = std::get_if<std::string>(&t)) {
                log_line("keeping the old tokens: " + *err);
                return;
            }
            // Assigned before `changed` runs, so that callback already finds the new set.
            tokens = std::move(std::get<Tokens>(t));
            log_line("tokens re-read: " + std::to_string(tokens->size()));
            changed();
        });
}

}  // namespace orvaned
