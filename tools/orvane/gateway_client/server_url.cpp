/*
 * Splits a server URL into the parts a client connects with, or says in words why it is refused.
 * uriparser finds the parts, the checks run from scheme to host to unwanted parts, and the first
 * that fails returns its error with an empty ServerUrl.
 */
#include "server_url.hpp"

#include "printable.hpp"

#include <uriparser/Uri.h>

#include <memory>

namespace orvane::cli {
namespace {

std::string text_of(const UriTextRangeA& range) {
    if (range.first == nullptr || range.afterLast == nullptr) {
        return {};
    }
    return {range.first, range.afterLast};
}

bool given(const UriTextRangeA& range) {
    return range.first != nullptr && range.afterLast != nullptr && range.afterLast != range.first;
}

} // namespace

UrlRead read_server_url(std::string_view text) {
    // The parsed ranges point into this copy, so it must outlive uri.
    const std::string in(text);
    const std::string quoted = commands::in_quotes(text, 128);
    UriUriA uri{};
    const char* error_at = nullptr;
    if (uriParseSingleUriExA(&uri, in.data(), in.data() + in.size(), &error_at) != URI_SUCCESS) {
        return {{}, quoted + " is not a URL such as http://127.0.0.1:8425"};
    }
    // Frees what uriparser allocated inside uri on every return below; the struct itself is on the
    // stack.
    const std::unique_ptr<UriUriA, void (*)(UriUriA*)> owned(&uri, uriFreeUriMembersA);
    const std::string scheme = text_of(uri.scheme);
    // localhost:8425 ends here too, since localhost parses as its scheme.
    if (scheme != "http") {
        return {{}, quoted + (scheme.empty() ? " has no scheme" : " is not http") +
                        ": the gateway speaks HTTP, as in http://127.0.0.1:8425"};
    }
    if (!given(uri.hostText)) {
        return {{}, quoted + " has no host, as in http://127.0.0.1:8425"};
    }
    if (given(uri.userInfo) || given(uri.query) || given(uri.fragment)) {
        return {{}, quoted + ": a user, a query or a fragment has no place here; the token comes from "
                             "ORVANE_TOKEN or --token-file"};
    }
    ServerUrl url;
    url.host = text_of(uri.hostText);
    url.port = given(uri.portText) ? text_of(uri.portText) : "80";
    for (const UriPathSegmentA* s = uri.pathHead; s != nullptr; s = s->next) {
        // Skipping empty segments drops a final or doubled slash: /gw/ gives /gw, and / gives an
        // empty base.
        if (given(s->text)) {
            url.base.push_back('/');
            url.base.append(s->text.first, s->text.afterLast);
        }
    }
    // hostText comes without brackets, so ::1 and 8425 need them put back: [::1]:8425.
    const bool v6 = uri.hostData.ip6 != nullptr || given(uri.hostData.ipFuture);
    url.authority = (v6 ? "[" + url.host + "]" : url.host) + ":" + url.port;
    url.shown = commands::printable("http://" + url.authority + url.base);
    return {url, {}};
}

} // namespace orvane::cli
