#include "http/request_target.hpp"

#include "core/concat.hpp"

#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace orvaned {

namespace {

bool given(const UriTextRangeA& range) { return range.first != nullptr && range.afterLast != range.first; }

std::string_view text_of(const UriTextRangeA& range) {
    return given(range) ? std::string_view(range.first, static_cast<std::size_t>(range.afterLast - range.first))
                        : std::string_view{};
}

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

using OwnedUri = std::unique_ptr<UriUriA, void (*)(UriUriA*)>;

// The parsed URI of `text` (kept alive by `text`), or nothing.
std::optional<OwnedUri> parse_uri(const std::string& text, UriUriA& uri) {
    const char* error_at = nullptr;
    if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &error_at) != URI_SUCCESS) {
        return std::nullopt;
    }
    return OwnedUri(&uri, uriFreeUriMembersA);
}

// An IPv6 address (or a future kind), written in brackets.
bool bracketed(const UriUriA& uri) { return uri.hostData.ip6 != nullptr || given(uri.hostData.ipFuture); }

// Where the authority of a parsed URI ends in its text: after the port, or
// after the host (and the bracket that closes an IPv6 address).
const char* authority_end(const UriUriA& uri) {
    if (uri.portText.first != nullptr) {
        return uri.portText.afterLast;
    }
    return uri.hostText.afterLast + (bracketed(uri) ? 1 : 0);
}

constexpr std::string_view target_forms = "the request-target must be a path (/api/v1/state) or an http URL "
                                          "(http://127.0.0.1:8425/api/v1/state)";

}  // namespace

std::optional<Authority> read_authority(std::string_view text) {
    // As a network-path reference, "//" followed by the authority alone.
    const std::string in = concat({"//", text});
    UriUriA uri{};
    const auto owned = parse_uri(in, uri);
    if (!owned || !given(uri.hostText) || uri.userInfo.first != nullptr || uri.pathHead != nullptr ||
        uri.query.first != nullptr || uri.fragment.first != nullptr || authority_end(uri) != in.data() + in.size()) {
        return std::nullopt;
    }
    Authority a;
    a.ip6 = bracketed(uri);
    a.host = a.ip6 ? concat({"[", text_of(uri.hostText), "]"}) : std::string(text_of(uri.hostText));
    a.port = text_of(uri.portText);
    return a;
}

bool is_host_name(std::string_view name) {
    const auto a = read_authority(name);
    return a && a->host == name;
}

std::variant<RequestTarget, std::string> read_request_target(std::string_view target,
                                                             const std::vector<std::string_view>& hosts,
                                                             bool http11) {
    if (hosts.size() > 1) {
        return std::string("the request has more than one Host field; send one");
    }
    const std::string_view host = hosts.empty() ? std::string_view{} : hosts.front();
    if (http11 && host.empty()) {
        return std::string("HTTP/1.1 needs a Host field with the gateway's address, like Host: 127.0.0.1:8425");
    }
    if (!host.empty() && !read_authority(host)) {
        return concat({"Host: ", host.substr(0, 100), " is not a host with an optional port, like 127.0.0.1:8425"});
    }
    // Origin-form, and the asterisk-form of OPTIONS, which no route has.
    if (target.empty() || target.front() == '/' || target == "*") {
        return RequestTarget{std::string(host), std::string(target)};
    }
    // Absolute-form: its authority is the host the request is for (RFC 9112,
    // 3.2.2), whatever Host says.
    const std::string in(target);
    UriUriA uri{};
    const auto owned = parse_uri(in, uri);
    if (!owned || !given(uri.hostText) || uri.userInfo.first != nullptr || uri.fragment.first != nullptr ||
        !(iequals(text_of(uri.scheme), "http") || iequals(text_of(uri.scheme), "https"))) {
        return std::string(target_forms);
    }
    const char* begin = uri.hostText.first - (bracketed(uri) ? 1 : 0);
    const char* end = authority_end(uri);
    RequestTarget out{std::string(begin, end), std::string(end, in.data() + in.size())};
    if (out.target.empty() || out.target.front() == '?') {
        out.target.insert(0, "/");
    }
    return out;
}

}  // namespace orvaned
