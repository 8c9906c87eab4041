#include "http/request_guard.hpp"

#include "core/concat.hpp"
#include "config/config.hpp"
#include "http/request_target.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>

namespace orvaned {

namespace {

// Names only this machine reaches: no other site can be given them.
bool loopback_name(const Authority& a) {
    const std::string_view host = a.host;
    return boost::algorithm::iequals(host, "localhost") ||
           is_loopback(std::string(a.ip6 ? host.substr(1, host.size() - 2) : host));
}

// Safe methods change nothing (RFC 9110, 9.2.1): a page of another site may
// send them, and learns nothing from the answer without CORS.
bool safe_method(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

}  // namespace

bool origin_allowed(std::string_view origin, std::string_view host, const std::vector<std::string>& origins) {
    return origin == concat({"http://", host}) || origin == concat({"https://", host}) ||
           std::find(origins.begin(), origins.end(), origin) != origins.end();
}

RequestGuard::RequestGuard(std::optional<std::vector<std::string>> hosts, bool tokens,
                           std::vector<std::string> origins)
    : any_host_(tokens && !hosts),
      hosts_(std::move(hosts).value_or(std::vector<std::string>{})),
      origins_(std::move(origins)) {}

std::optional<HttpResponse> RequestGuard::refusal(const HttpRequest& req) const {
    // HTTP/1.0 may name no host; a browser always does.
    if (!req.host.empty() && !any_host_) {
        const auto a = read_authority(req.host);
        const bool known = a && (loopback_name(*a) || std::any_of(hosts_.begin(), hosts_.end(), [&](const auto& h) {
                                     return boost::algorithm::iequals(h, a->host);
                                 }));
        if (!known) {
            const std::string_view name = a ? std::string_view(a->host) : std::string_view(req.host);
            constexpr std::string_view names = "localhost, a loopback address, those in hosts";
            return json_error(421, "misdirected",
                              concat({"this gateway does not answer to the name ", name,
                                      ": open it by a name it answers to (", names, "), or add ", name,
                                      " to hosts in its configuration"}));
        }
    }
    if (safe_method(req.method)) {
        return std::nullopt;
    }
    // The rule of Go's net/http.CrossOriginProtection: Sec-Fetch-Site, sent
    // by every current browser, says whether the page that sent the request
    // is the gateway's own ("same-origin") or none at all (typed by the
    // user: "none"); older browsers send only Origin, compared with the host.
    const std::string_view site = req.sec_fetch_site;
    if (site == "same-origin" || site == "none") {
        return std::nullopt;
    }
    const bool listed = std::find(origins_.begin(), origins_.end(), req.origin) != origins_.end();
    if (site.empty() ? req.origin.empty() || origin_allowed(req.origin, req.host, origins_) : listed) {
        return std::nullopt;
    }
    const std::string page = req.origin.empty() ? std::string("another site") : concat({"a page of ", req.origin});
    return json_error(403, "cross-origin",
                      concat({page, " may not ", req.method,
                              " here: a browser sends it on behalf of another site. Use the gateway's own page, or "
                              "add that page's origin to origins in the gateway's configuration"}));
}

}  // namespace orvaned
