/*
 * Turns the text of a tokens file into a Tokens list and finds tokens by their secret. load_tokens
 * gets the text from read_secret_file and passes it to parse_tokens, which stops at the first bad
 * line and returns the reason in place of a list. Names and secrets are unique in a parsed list,
 * so a lookup there matches at most one token.
 */
#include "config/tokens.hpp"

#include "core/concat.hpp"

#include "config/file_text.hpp"


#include <algorithm>
#include <array>
#include <set>
#include <sstream>

namespace orvaned {

// scope_named compares against these words, so changing one makes lines that use the old word fail
// to parse.
const char* scope_name(Scope s) {
    switch (s) {
    case Scope::read:
        return "read";
    case Scope::operate:
        return "operate";
    case Scope::admin:
        return "admin";
    case Scope::none:
        break;
    }
    return "none";
}

std::optional<Scope> scope_named(std::string_view word) {
    // Scope::none is left out, so the word "none" is refused as a scope.
    constexpr std::array scopes{Scope::read, Scope::operate, Scope::admin};
    const auto* found = std::find_if(scopes.begin(), scopes.end(), [word](Scope s) { return word == scope_name(s); });
    return found == scopes.end() ? std::nullopt : std::optional<Scope>(*found);
}

std::string token_name_problem(std::string_view name) {
    // Neither spaces (the line's separator) nor control characters (the log).
    const auto printable = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // The cast to unsigned matters: bytes from 0x80 up, as in UTF-8 names, would be negative
        // where char is signed and fail the comparison.
        return u > 0x20 && u != 0x7f;
    };
    if (name.empty() || !std::all_of(name.begin(), name.end(), printable)) {
        // Not repeated: the log would carry it.
        return "a token's name is one word of printable characters, without spaces or control characters";
    }
    if (name.front() == '#') {
        return concat({"the name ", name, " starts with '#', which makes its line a comment"});
    }
    // The log names the gateway's own doings "gateway" and MQTT's
    // "mqtt:CLIENT": a token must not pass for either.
    if (name == "gateway" || name.find(':') != std::string_view::npos) {
        return concat({"the name ", name,
                       " could be taken for the gateway's own in the log (\"gateway\", \"mqtt:CLIENT\"): "
                       "choose a name that is not \"gateway\" and has no ':'"});
    }
    return {};
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    // Walk the longer one whole; any difference, length included, sticks.
    const std::size_t n = std::max(a.size(), b.size());
    // The lengths have to count on their own, because the shorter string is padded with zeros
    // below: "a" and "a" followed by a zero byte would otherwise be equal. Differences are
    // gathered with OR, so 0x61 against 0x62 sets 3 and no later equal byte can clear it.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

const Token* Tokens::find(std::string_view secret) const {
    const Token* found = nullptr;
    for (const Token& t : tokens_) {
        if (equal_constant_time(t.secret, secret)) {
            found = &t;
        }
    }
    return found;
}

std::variant<Tokens, std::string> load_tokens(const std::string& path) {
    const SecretFile file = read_secret_file(path, tokens_file_max_bytes, "a tokens file");
    if (!file.error.empty()) {
        return file.error;
    }
    return parse_tokens(file.secret, path);
}

std::variant<Tokens, std::string> parse_tokens(const std::string& text, const std::string& path) {
    std::istringstream in(text);
    std::vector<Token> tokens;
    std::set<std::string> names;
    std::set<std::string> secrets;
    std::string line;
    // Skipped lines are counted too, so the number in an error is the line's place in the file.
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = concat({path, ":", std::to_string(number), ": "});
        std::istringstream fields(line);
        std::string name;
        std::string scope;
        std::string secret;
        std::string extra;
        // Extraction skips leading white space, so a line of blanks yields no name and an indented
        // '#' still starts a comment.
        if (!(fields >> name) || name.front() == '#') {
            continue;
        }
        // A fourth word is refused, even a '#' remark after the secret. The line is not quoted in
        // the error, as it may hold a secret.
        if (!(fields >> scope >> secret) || (fields >> extra)) {
            return where + "expected \"name scope secret\"";
        }
        if (const std::string why = token_name_problem(name); !why.empty()) {
            return where + why;
        }
        const std::optional<Scope> s = scope_named(scope);
        if (!s) {
            return concat({where, "scope \"", scope, "\" is none of read, operate, admin"});
        }
        Token t{name, *s, secret};
        if (secret.size() < token_secret_min_chars) {
            return concat({where, "the secret of ", name, " is shorter than ", std::to_string(token_secret_min_chars),
                           " characters"});
        }
        // insert gives false for a name already seen. Case counts: "Panel" and "panel" are two
        // names.
        if (!names.insert(name).second) {
            return concat({where, "the name ", name, " is used twice"});
        }
        if (!secrets.insert(secret).second) {
            return concat({where, "the secret of ", name, " is used by another token too"});
        }
        tokens.push_back(std::move(t));
    }
    return Tokens(std::move(tokens));
}

}  // namespace orvaned
