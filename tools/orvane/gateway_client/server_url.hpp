// The gateway's address as --server gives it: http://HOST[:PORT][/PATH].
#ifndef ORVANE_TOOLS_SERVER_URL_HPP
#define ORVANE_TOOLS_SERVER_URL_HPP

#include <string>
#include <string_view>

namespace orvane::cli {

struct ServerUrl {
    std::string host;  // a name or an address; an IPv6 address without brackets
    std::string port;  // "80" when the URL gives none
    std::string base;  // the path before /api/v1, without a final '/': "" or "/gw"
    std::string authority; // host and port as the Host field gives them: an IPv6 address in brackets
    std::string shown; // the URL for messages: scheme, host, port and path, escaped
};

struct UrlRead {
    ServerUrl url;
    std::string error; // what is wrong, when not empty
};

// Reads `text` as an http URL with a host, an optional port and path, and
// no user, query or fragment.
UrlRead read_server_url(std::string_view text);

} // namespace orvane::cli

#endif
