/*
 * Registers the token subcommands with CLI11 and carries out the chosen one on the tokens file.
 * Parsing the command line fills name_ and scope_, so chosen() and run() mean something only after
 * the program has parsed its arguments. run() prints nothing itself: it returns text for standard
 * output, lines for the log and an exit status, and a failure comes back as status 1 with its
 * reason as a log line.
 */
#include "operator/token_command.hpp"

#include "config/tokens.hpp"
#include "config/tokens_file.hpp"
#include "core/concat.hpp"

#include <CLI/CLI.hpp>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace orvaned {

namespace {

// The service's user (orvaned.sysusers, User= in orvaned.service).
constexpr const char* service_user = "orvane";

constexpr std::string_view reload_hint =
    "a running gateway uses the change once it re-reads the file: systemctl reload orvaned (or kill -HUP its pid)";

// Who gets a tokens file that root makes: the service's user, who must be
// able to read it, when there is one.
std::optional<FileOwner> new_file_owner() {
    if (::geteuid() != 0) {
        return std::nullopt;
    }
    passwd user{};
    passwd* found = nullptr;
    std::array<char, 4096> strings{};
    // getpwnam_r returns 0 with found left null when there is no such user, so both are tested.
    // The strings in user point into the local buffer; just the two numeric ids leave this
    // function.
    if (::getpwnam_r(service_user, &user, strings.data(), strings.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return FileOwner{user.pw_uid, user.pw_gid};
}

CommandAnswer failed(std::string why) { return {1, {}, {std::move(why)}}; }

}  // namespace

TokenCommand::TokenCommand(CLI::App& app) {
    token_ = app.add_subcommand("token", "add, list or remove the tokens of the configuration's tokens file");
    // Exactly one of add, list and remove must be given. That lets run() treat remove as what is
    // left after the other two, and lets add and remove share name_.
    token_->require_subcommand(1);
    // --config belongs to the program; it may follow the subcommands.
    token_->fallthrough();
    add_ = token_->add_subcommand(
        "add", "add a token with a new secret, printed once; run as root, a new file is given to the user orvane");
    // CLI11 keeps references to name_ and scope_ and writes them while parsing, so this object
    // must stay at its address until then.
    add_->add_option("NAME", name_, "the token's name, as the audit log shows it")->required();
    add_->add_option("SCOPE", scope_, "read, operate or admin (each includes the ones before it)")->required();
    list_ = token_->add_subcommand("list", "the tokens' names and scopes (never their secrets)");
    remove_ = token_->add_subcommand("remove", "take a token out of the file");
    remove_->add_option("NAME", name_, "the token's name")->required();
    for (CLI::App* sub : {add_, list_, remove_}) {
        sub->fallthrough();
    }
}

bool TokenCommand::chosen() const { return token_->parsed(); }

CommandAnswer TokenCommand::run(const std::string& config_path, const Config& config) const {
    if (!config.tokens) {
        return failed(concat({config_path,
                              " has no tokens key, which names the tokens file: add one, such as "
                              "tokens = \"/etc/orvane/tokens\" (without it the gateway takes no tokens and "
                              "listens on loopback only)"}));
    }
    const std::string& path = *config.tokens;
    if (list_->parsed()) {
        auto loaded = load_tokens(path);
        if (auto* err = std::get_if<std::string>(&loaded)) {
            return failed(std::move(*err));
        }
        const auto& tokens = std::get<Tokens>(loaded).all();
        CommandAnswer answer;
        // The widest name is found first: with "ui" and "backup" the width is 6, so "ui" is
        // followed by 6 - 2 + 2 = 6 spaces and both scopes start in the same column. Being the
        // largest size, width also keeps the unsigned subtraction from wrapping.
        std::size_t width = 0;
        for (const Token& t : tokens) {
            width = std::max(width, t.name.size());
        }
        for (const Token& t : tokens) {
            answer.out += t.name + std::string(width - t.name.size() + 2, ' ') + scope_name(t.scope) + "\n";
        }
        // An empty list is no failure: the status stays 0 and the note goes to the log, leaving
        // standard output empty.
        if (tokens.empty()) {
            answer.log.push_back(path + ": no tokens in it (orvaned token add NAME SCOPE adds one)");
        }
        return answer;
    }
    if (add_->parsed()) {
        const std::optional<Scope> scope = scope_named(scope_);
        if (!scope) {
            return failed(concat({"scope \"", scope_, "\" is none of read, operate, admin"}));
        }
        NewSecret secret = new_token_secret();
        if (!secret.error.empty()) {
            return failed(std::move(secret.error));
        }
        // An empty string from add_token means success. The secret is handed out only after that,
        // so a failed add prints none.
        if (std::string why = add_token(path, {name_, *scope, secret.secret}, new_file_owner()); !why.empty()) {
            return failed(std::move(why));
        }
        return {0,
                secret.secret + "\n",
                {concat({"added the token ", name_, " (", scope_name(*scope), ") to ", path,
                         "; its secret, above, is shown this once"}),
                 std::string(reload_hint)}};
    }
    auto removed = remove_token(path, name_);
    if (auto* err = std::get_if<std::string>(&removed)) {
        return failed(std::move(*err));
    }
    const std::size_t left = std::get<std::size_t>(removed);
    CommandAnswer answer{0, {}, {concat({"removed the token ", name_, " from ", path, " (", std::to_string(left),
                                         left == 1 ? " token left)" : " tokens left)"})}};
    if (left == 0) {
        // A reload keeps the old tokens rather than lock every client out.
        answer.log.push_back(
            "the file holds no tokens now, and a gateway that re-reads it keeps its old ones: "
            "stop the gateway to revoke every token");
    } else {
        answer.log.emplace_back(reload_hint);
    }
    return answer;
}

}  // namespace orvaned
