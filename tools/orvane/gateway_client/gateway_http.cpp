/*
 * Performs one HTTP request over a new TCP connection: it looks up the host, connects, writes the
 * request and reads the answer. The first step that fails ends the exchange and is named in the
 * result beside its error. Asynchronous calls are run to their end one at a time, because a Beast
 * stream applies its expiry only to those.
 */
#include "gateway_http.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace orvane::cli {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Runs what was started on `io` until it is done; the stream's own expiry
// ends it with an error when its time is up.
template <class Start>
beast::error_code run(asio::io_context& io, Start start) {
    beast::error_code result;
    // The extra parameters take in what differs between operations, such as an endpoint or a byte
    // count.
    start([&result](beast::error_code e, auto&&...) { result = e; });
    // A finished run leaves the context stopped, and without a restart the next run would return
    // at once.
    io.restart();
    io.run();
    return result;
}

} // namespace

HttpAnswer exchange(const ServerUrl& url, const std::string& method, const std::string& target,
                    const std::string& body, const std::string& token, const HttpLimits& limits) {
    HttpAnswer out;
    asio::io_context io;
    tcp::resolver resolver(io);
    beast::error_code error;
    const tcp::resolver::results_type where = resolver.resolve(url.host, url.port, error);
    if (error) {
        return {error, "find", 0, {}, {}};
    }
    beast::tcp_stream stream(io);
    stream.expires_after(limits.connect);
    error = run(io, [&](auto done) { stream.async_connect(where, done); });
    if (error) {
        return {error, "connect to", 0, {}, {}};
    }
    http::request<http::string_body> request(http::string_to_verb(method), url.base + target, 11);
    request.set(http::field::host, url.authority);
    request.set(http::field::user_agent, "orvane");
    request.set(http::field::accept, "application/json");
    if (!token.empty()) {
        request.set(http::field::authorization, "Bearer " + token);
    }
    if (!body.empty()) {
        request.set(http::field::content_type, "application/json");
        request.body() = body;
    }
    // Sets the length header from the body, so it has to follow the body's assignment.
    request.prepare_payload();
    // Set once for writing and reading, so both share one time limit.
    stream.expires_after(limits.answer);
    error = run(io, [&](auto done) { http::async_write(stream, request, done); });
    if (error) {
        return {error, "send to", 0, {}, {}};
    }
    beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    error = run(io, [&](auto done) { http::async_read(stream, buffer, answer, done); });
    if (error) {
        return {error, "read the answer of", 0, {}, {}};
    }
    // The answer is complete by now, so an error from the shutdown is not passed on.
    stream.socket().shutdown(tcp::socket::shutdown_both, error);
    out.status = static_cast<int>(answer.result_int());
    out.body = std::move(answer.body());
    if (const auto it = answer.find(http::field::retry_after); it != answer.end()) {
        out.retry_after = std::string(it->value());
    }
    return out;
}

} // namespace orvane::cli
