// Changing the tokens file: a token added with a fresh secret, a token taken
// out. Every change writes the whole file anew beside the old one and renames
// it over it, so that the gateway's reload reads the old file or the new one,
// never half of one.
#ifndef ORVANE_GATEWAY_TOKENS_FILE_HPP
#define ORVANE_GATEWAY_TOKENS_FILE_HPP

#include "config/tokens.hpp"

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvaned {

// A fresh secret: 32 bytes (256 bits) from the system's random source, in
// hex, which a header and a shell take as it is; or why there is none.
struct NewSecret {
    std::string secret;
    std::string error;
};
[[nodiscard]] NewSecret new_token_secret();

struct FileOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Appends "name scope secret" to the tokens file at `path`. A missing file
// is made (mode 600, owned by `new_file_owner` when given); an existing one
// keeps its mode and owner, and must be a good tokens file without that
// name. Returns why not, or "".
[[nodiscard]] std::string add_token(const std::string& path, const Token& token,
                                    const std::optional<FileOwner>& new_file_owner);

// Takes the line of the token named `name` out of the tokens file at
// `path`, keeping every other line, comments included, its mode and owner.
// Returns the number of tokens left, or why not.
[[nodiscard]] std::variant<std::size_t, std::string> remove_token(const std::string& path, std::string_view name);

}  // namespace orvaned

#endif
