// `orvaned token add|list|remove`: the tokens file changed from the command
// line, so that no one needs an editor, a random source or chmod to give a
// client a token.
#ifndef ORVANE_GATEWAY_TOKEN_COMMAND_HPP
#define ORVANE_GATEWAY_TOKEN_COMMAND_HPP

#include "config/config.hpp"

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace orvaned {

// What a command has to say: `out` for standard output (a secret, a list),
// `log` lines for the log; `status` is the exit status.
struct CommandAnswer {
    int status = 0;
    std::string out;
    std::vector<std::string> log;
};

class TokenCommand {
public:
    // Adds the subcommand `token` to `app`; the --config of `app` may come
    // before or after it.
    explicit TokenCommand(CLI::App& app);

    // Whether the arguments asked for it.
    [[nodiscard]] bool chosen() const;

    // Carries it out on the tokens file that `config` (read from
    // `config_path`) names.
    [[nodiscard]] CommandAnswer run(const std::string& config_path, const Config& config) const;

private:
    CLI::App* token_;
    CLI::App* add_;
    CLI::App* list_;
    CLI::App* remove_;
    std::string name_;
    std::string scope_;
};

}  // namespace orvaned

#endif
