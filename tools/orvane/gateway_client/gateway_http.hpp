// One HTTP exchange with the gateway, with a time limit on connecting and
// one on the answer, so that a gateway that is gone or stuck gives an
// error, not a hang.
#ifndef ORVANE_TOOLS_GATEWAY_HTTP_HPP
#define ORVANE_TOOLS_GATEWAY_HTTP_HPP

#include "server_url.hpp"

#include <chrono>
#include <string>
#include <system_error>

namespace orvane::cli {

struct HttpAnswer {
    std::error_code error;   // the exchange failed: nothing below holds
    std::string failed_step; // "connect", "send", "answer"... when it did
    int status = 0;
    std::string body;
    std::string retry_after; // the Retry-After header, or ""
};

struct HttpLimits {
    std::chrono::milliseconds connect{3000};
    // A command answers once its packet is out, after what waits ahead of
    // it in the gateway's queue.
    std::chrono::milliseconds answer{30000};
};

// Sends `method target` (under the URL's path) with `body` as JSON (none
// when empty) and `token` as the bearer (none when empty), and reads the
// answer.
HttpAnswer exchange(const ServerUrl& url, const std::string& method, const std::string& target,
                    const std::string& body, const std::string& token, const HttpLimits& limits = {});

} // namespace orvane::cli

#endif
