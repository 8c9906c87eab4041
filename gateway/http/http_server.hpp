// The HTTP server: accepts connections on the event loop, reads requests
// with time limits and size limits, hands them to the handler and writes
// the answers. The only file that sees Beast.
#ifndef ORVANE_GATEWAY_HTTP_SERVER_HPP
#define ORVANE_GATEWAY_HTTP_SERVER_HPP

#include "http/http_types.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace boost::asio {
class io_context;
}

namespace orvaned {

struct HttpLimits {
    // From a request's first byte to the end of its header.
    std::chrono::milliseconds header_timeout{10000};
    // For the whole body, once the header is in.
    std::chrono::milliseconds body_timeout{10000};
    // A connection with no request under way.
    std::chrono::milliseconds idle_timeout{30000};
    // Writing an answer.
    std::chrono::milliseconds write_timeout{10000};
    std::size_t max_connections = 256;
    // From one client address: the others keep room, for an emergency stop
    // above all.
    std::size_t max_connections_per_client = 32;
    // Connections over a limit being answered 503 at once; more are closed
    // unanswered.
    std::size_t max_refusals = 64;
    // Accepting again after the process ran out of file descriptors.
    std::chrono::milliseconds accept_backoff{100};
    std::size_t header_limit = std::size_t{8} * 1024;
    std::size_t body_limit = std::size_t{64} * 1024;  // larger bodies get 413
};

class HttpServer {
public:
    // Binds and listens on host:port (port 0: any free port); the error
    // says why not.
    [[nodiscard]] static std::variant<std::unique_ptr<HttpServer>, std::string> start(
        boost::asio::io_context& io, const std::string& host, std::uint16_t port, const HttpLimits& limits,
        HttpHandler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The port it listens on.
    [[nodiscard]] std::uint16_t port() const;

    // Stops accepting; connections under way finish or time out.
    void stop();

    struct Impl;

private:
    explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvaned

#endif
