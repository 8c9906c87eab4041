// Access tokens: a file of "name scope secret" lines. Clients send the
// secret as "Authorization: Bearer SECRET"; the gateway knows them by name.
#ifndef ORVANE_GATEWAY_TOKENS_HPP
#define ORVANE_GATEWAY_TOKENS_HPP

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvaned {

// Each scope includes the ones below it.
enum class Scope { none = 0, read = 1, operate = 2, admin = 3 };

[[nodiscard]] const char* scope_name(Scope s);

// The scope written `word` (read, operate, admin), or nothing.
[[nodiscard]] std::optional<Scope> scope_named(std::string_view word);

// Why `name` cannot name a token, or "": it must be one word of printable
// characters, not start with '#' (a comment), and not pass for the
// gateway's own doings in the log ("gateway", or any with ':').
[[nodiscard]] std::string token_name_problem(std::string_view name);

// The shortest secret taken.
inline constexpr std::size_t token_secret_min_chars = 16;

struct Token {
    std::string name;
    Scope scope = Scope::read;
    std::string secret;
};

class Tokens {
public:
    Tokens() = default;
    explicit Tokens(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    // The token whose secret is `secret`, or nothing. Every secret is
    // compared in full, whatever matches, so the time taken does not tell
    // how much of a guess was right.
    [[nodiscard]] const Token* find(std::string_view secret) const;

    [[nodiscard]] std::size_t size() const { return tokens_.size(); }
    // In file order.
    [[nodiscard]] const std::vector<Token>& all() const { return tokens_; }

private:
    std::vector<Token> tokens_;
};

// The largest tokens file read (thousands of tokens).
inline constexpr std::size_t tokens_file_max_bytes = std::size_t{1024} * 1024;

// Reads the tokens file. Refused: what is not a regular file or is larger
// than tokens_file_max_bytes, a file that the group or others may read
// or write, a line that is not "name scope secret", an unknown scope, a
// secret shorter than 16 characters, a name or secret used twice, a name
// the log could mistake for the gateway's own ("gateway", any with ':'). Blank
// lines and lines starting with '#' are skipped. Errors name the file and
// line but never a secret.
[[nodiscard]] std::variant<Tokens, std::string> load_tokens(const std::string& path);

// The same checks of the lines of a tokens file already read; `path` only
// names it in errors.
[[nodiscard]] std::variant<Tokens, std::string> parse_tokens(const std::string& text, const std::string& path);

// Constant-time equality of two byte strings (time depends only on their
// lengths).
[[nodiscard]] bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace orvaned

#endif
