#include "http/http_server.hpp"

#include "core/concat.hpp"
#include "core/log.hpp"
#include "http/request_target.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <optional>
#include <sstream>

namespace orvaned {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(net::io_context& io, const HttpLimits& l, HttpHandler h)
        : acceptor(io), backoff(io), limits(l), handler(std::move(h)) {
        spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    ~Impl() {
        if (spare >= 0) {
            ::close(spare);
        }
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void accept();
    void admit(tcp::socket socket);
    void shed_one();

    tcp::acceptor acceptor;
    // After the descriptors ran out: accepting again at once would only fail
    // again, as fast as the processor goes.
    net::steady_timer backoff;
    const HttpLimits limits;
    const HttpHandler handler;
    std::size_t connections = 0;  // served, streams included
    std::size_t refusals = 0;     // being answered 503
    std::map<net::ip::address, std::size_t> per_client;  // served, by the client's address
    // Kept free for the descriptor limit: closed to accept one connection
    // that could not be accepted otherwise, answer it busy and close it,
    // rather than leave the client waiting in the backlog.
    int spare = -1;
    bool out_of_descriptors = false;
    std::uint16_t port = 0;
};

namespace {

namespace websocket = beast::websocket;

// A connection's place in the counts, given back when the connection is
// gone; an upgraded connection's stream keeps it. A refused one counts
// apart, so that refusals never take the places of clients served.
class Slot {
public:
    Slot(std::shared_ptr<HttpServer::Impl> server, net::ip::address client, bool refused)
        : server_(std::move(server)), client_(std::move(client)), refused_(refused) {
        if (refused_) {
            ++server_->refusals;
        } else {
            ++server_->connections;
            ++server_->per_client[client_];
        }
    }
    ~Slot() {
        if (refused_) {
            --server_->refusals;
            return;
        }
        --server_->connections;
        const auto it = server_->per_client.find(client_);
        if (--it->second == 0) {
            server_->per_client.erase(it);
        }
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

private:
    std::shared_ptr<HttpServer::Impl> server_;
    net::ip::address client_;
    bool refused_;
};

http::response<http::string_body> make_response(HttpResponse r, bool keep_alive) {
    http::response<http::string_body> res(static_cast<http::status>(r.status), 11);
    res.set(http::field::server, "orvaned");
    res.set(http::field::content_type, r.content_type);
    res.set(http::field::cache_control, "no-store");
    for (const auto& [name, value] : r.headers) {
        res.set(name, value);
    }
    res.body() = std::move(r.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

// One open WebSocket of the event stream. What the client sends is read
// and dropped; pings keep an idle client's connection checked.
class StreamSession : public WebSocketPeer, public std::enable_shared_from_this<StreamSession> {
public:
    static constexpr std::size_t max_backlog = 1024;  // messages not yet written

    StreamSession(beast::tcp_stream&& stream, std::shared_ptr<Slot> slot)
        : ws_(std::move(stream)), slot_(std::move(slot)) {}

    void start(const http::request<http::string_body>& req,
               std::function<void(std::shared_ptr<WebSocketPeer>)> accepted,
               std::vector<std::pair<std::string, std::string>> headers) {
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::response_type& res) {
            res.set(http::field::server, "orvaned");
            for (const auto& [name, value] : headers) {
                res.set(name, value);
            }
        }));
        ws_.read_message_max(4096);
        ws_.async_accept(req, [self = shared_from_this(), accepted = std::move(accepted)](beast::error_code ec) {
            if (ec) {
                return;
            }
            accepted(self);
            self->read();
        });
    }

    void send(std::string text) override {
        if (closed_) {
            return;
        }
        if (backlog_.size() >= max_backlog) {
            // Too slow to keep up: better closed than holding memory.
            closed_ = true;
            beast::error_code ec;
            beast::get_lowest_layer(ws_).socket().close(ec);
            return;
        }
        backlog_.push_back(std::move(text));
        if (backlog_.size() == 1) {
            write();
        }
    }

    void close_for_policy(std::string reason) override {
        if (closed_) {
            return;
        }
        closed_ = true;
        // What waits is dropped; a message being written (the front) goes
        // out whole first, as the close frame must follow a whole message.
        if (!backlog_.empty()) {
            backlog_.erase(backlog_.begin() + 1, backlog_.end());
        }
        ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, reason),
                        [self = shared_from_this()](beast::error_code) {});
    }

private:
    void read() {
        ws_.async_read(incoming_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->closed_ = true;
                return;
            }
            self->incoming_.clear();
            self->read();
        });
    }

    void write() {
        ws_.text(true);
        ws_.async_write(net::buffer(backlog_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->closed_ = true;
                self->backlog_.clear();
                return;
            }
            self->backlog_.pop_front();
            if (!self->backlog_.empty() && !self->closed_) {
                self->write();
            }
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    std::shared_ptr<Slot> slot_;
    beast::flat_buffer incoming_;
    std::deque<std::string> backlog_;
    bool closed_ = false;
};

std::string_view std_view(beast::string_view v) { return {v.data(), v.size()}; }

// The transfer coding of a request's body that is not chunked alone, the
// only one read; nothing when it is chunked or there is none.
std::optional<std::string> unknown_transfer_coding(const http::request_header<>& header) {
    if (header.count(http::field::transfer_encoding) == 0) {
        return std::nullopt;
    }
    std::string codings;
    for (auto [it, end] = header.equal_range(http::field::transfer_encoding); it != end; ++it) {
        codings += codings.empty() ? "" : ", ";
        codings += std_view(it->value());
    }
    const http::token_list list(codings);
    const auto n = std::distance(list.begin(), list.end());
    if (n == 1 && beast::iequals(*list.begin(), "chunked")) {
        return std::nullopt;
    }
    return codings.substr(0, 100);
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<HttpServer::Impl> server, std::shared_ptr<Slot> slot)
        : stream_(std::move(socket)), server_(std::move(server)), slot_(std::move(slot)) {}

    void start() { wait_for_request(); }

    // Answers at once and closes: for connections over the limit.
    void refuse(HttpResponse r) { write(std::move(r), false); }

private:
    const HttpLimits& limits() const { return server_->limits; }

    // Between requests the idle limit applies; the header limit starts with
    // the first byte, so a slow sender cannot stretch one into the other.
    void wait_for_request() {
        if (buffer_.size() > 0) {
            read_header();
            return;
        }
        stream_.expires_after(limits().idle_timeout);
        stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec,
                                                                                   std::size_t n) {
            if (ec) {
                return self->close();
            }
            self->buffer_.commit(n);
            self->read_header();
        });
    }

    void read_header() {
        head_ = false;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits().header_limit));
        parser_->body_limit(limits().body_limit);
        stream_.expires_after(limits().header_timeout);
        http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec,
                                                                                         std::size_t) {
            self->on_header(ec);
        });
    }

    void on_header(beast::error_code ec) {
        if (ec == http::error::body_limit) {  // told by Content-Length
            return too_large();
        }
        if (ec == http::error::header_limit) {
            return write(json_error(431, "header too large", "the request's header is over " +
                                                                 std::to_string(limits().header_limit) + " bytes"),
                         false);
        }
        if (ec) {
            return bad_request_or_close(ec);
        }
        head_ = parser_->get().method() == http::verb::head;
        // A body in a coding we do not read would be taken for the next
        // request on the connection: refuse it, and read no further.
        if (const auto coding = unknown_transfer_coding(parser_->get())) {
            return write(json_error(501, "not implemented",
                                    "Transfer-Encoding " + *coding + " is not supported; send the body as it is, "
                                                                     "with Content-Length, or chunked"),
                         false);
        }
        const auto length = parser_->content_length();
        if (length && *length > limits().body_limit) {
            return too_large();
        }
        stream_.expires_after(limits().body_timeout);
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code e, std::size_t) {
            self->on_body(e);
        });
    }

    void on_body(beast::error_code ec) {
        if (ec == http::error::body_limit) {
            return too_large();
        }
        if (ec) {
            return bad_request_or_close(ec);
        }
        auto& msg = parser_->get();
        std::vector<std::string_view> hosts;
        for (auto [it, end] = msg.equal_range(http::field::host); it != end; ++it) {
            hosts.push_back(std_view(it->value()));
        }
        auto where = read_request_target(std_view(msg.target()), hosts, msg.version() >= 11);
        if (const auto* why = std::get_if<std::string>(&where)) {
            return write(json_error(400, "bad request", *why), false);
        }
        HttpRequest req;
        // HEAD is GET without the body (RFC 9110, 9.3.2): the routes see GET.
        req.method = head_ ? std::string("GET") : std::string(msg.method_string());
        req.target = std::move(std::get<RequestTarget>(where).target);
        req.host = std::move(std::get<RequestTarget>(where).host);
        req.sec_fetch_site = std::string(msg["Sec-Fetch-Site"]);
        req.authorization = std::string(msg[http::field::authorization]);
        req.origin = std::string(msg[http::field::origin]);
        req.websocket = websocket::is_upgrade(msg);
        for (const auto& protocol : http::token_list(msg[http::field::sec_websocket_protocol])) {
            req.websocket_protocols.emplace_back(protocol);
        }
        req.body = msg.body();
        const bool keep_alive = msg.keep_alive();
        // The answer may wait for the line; no timer runs meanwhile.
        stream_.expires_never();
        server_->handler(std::move(req), [self = shared_from_this(), keep_alive](HttpResponse r) {
            if (r.accept_stream) {
                return self->upgrade(std::move(r.accept_stream), std::move(r.headers));
            }
            self->write(std::move(r), keep_alive);
        });
    }

    void upgrade(std::function<void(std::shared_ptr<WebSocketPeer>)> accepted,
                 std::vector<std::pair<std::string, std::string>> headers) {
        // cppcheck-suppress accessMoved ; moved once, here: cppcheck takes StreamSession::start for this class's start
        std::make_shared<StreamSession>(std::move(stream_), slot_)
            ->start(parser_->release(), std::move(accepted), std::move(headers));
    }

    void bad_request_or_close(beast::error_code ec) {
        // A client that went away or timed out gets no answer; one that sent
        // something that is not HTTP does.
        if (ec.category() == beast::error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
            ec != http::error::partial_message) {
            return write(json_error(400, "bad request", ec.message()), false);
        }
        close();
    }

    void too_large() {
        write(json_error(413, "payload too large",
                         "the body is over " + std::to_string(limits().body_limit) + " bytes"),
              false);
    }

    void write(HttpResponse r, bool keep_alive) {
        auto res = std::make_shared<http::response<http::string_body>>(make_response(std::move(r), keep_alive));
        if (head_) {
            res->body().clear();  // Content-Length stays that of GET's body
        }
        stream_.expires_after(limits().write_timeout);
        http::async_write(stream_, *res, [self = shared_from_this(), res, keep_alive](beast::error_code ec,
                                                                                      std::size_t) {
            if (ec) {
                return self->close();
            }
            if (!keep_alive) {
                return self->linger();
            }
            self->wait_for_request();
        });
    }

    // Closing with unread input would reset the connection and could throw
    // away the answer just sent: say we are done, then read what is left.
    void linger() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.expires_after(std::chrono::seconds(2));
        drain();
    }

    void drain() {
        buffer_.clear();
        stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](beast::error_code ec,
                                                                                    std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > std::size_t{1024} * 1024) {
                return self->close();
            }
            self->drain();
        });
    }

    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    beast::tcp_stream stream_;
    std::shared_ptr<HttpServer::Impl> server_;
    std::shared_ptr<Slot> slot_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::size_t drained_ = 0;
    bool head_ = false;  // the request under way is a HEAD
};

HttpResponse busy(std::string_view detail) {
    auto r = json_error(503, "busy", detail);
    r.headers.emplace_back("Retry-After", "1");
    return r;
}

bool descriptors_exhausted(const beast::error_code& ec) {
    return ec == net::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
           ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

}  // namespace

void HttpServer::Impl::accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !self->acceptor.is_open()) {
            return;
        }
        if (descriptors_exhausted(ec)) {
            if (!self->out_of_descriptors) {
                self->out_of_descriptors = true;
                log_line(concat({"cannot accept connections: ", ec.message(), "; ",
                                 std::to_string(self->connections), " open; accepting again every ",
                                 std::to_string(self->limits.accept_backoff.count()), " ms"}));
            }
            self->shed_one();
            self->backoff.expires_after(self->limits.accept_backoff);
            self->backoff.async_wait([self](const beast::error_code& e) {
                if (!e && self->acceptor.is_open()) {
                    self->accept();
                }
            });
            return;
        }
        if (!ec) {
            if (self->out_of_descriptors) {
                self->out_of_descriptors = false;
                log_line("accepting connections again");
            }
            self->admit(std::move(socket));
        }
        self->accept();
    });
}

void HttpServer::Impl::admit(tcp::socket socket) {
    beast::error_code ec;
    const auto client = socket.remote_endpoint(ec).address();
    if (ec) {
        return;  // gone already
    }
    socket.set_option(tcp::no_delay(true), ec);  // answers are written whole
    const auto held = per_client.find(client);
    const std::size_t of_client = held == per_client.end() ? 0 : held->second;
    std::optional<HttpResponse> refused;
    if (connections >= limits.max_connections) {
        refused = busy("too many connections; try again shortly");
    } else if (of_client >= limits.max_connections_per_client) {
        refused = busy(concat({"this address has ", std::to_string(of_client),
                               " connections open, the most one address may have; close one or try again shortly"}));
    }
    // A flood is closed unanswered rather than held while answered.
    if (refused && refusals >= limits.max_refusals) {
        return;
    }
    auto slot = std::make_shared<Slot>(shared_from_this(), client, refused.has_value());
    const auto session = std::make_shared<Session>(std::move(socket), shared_from_this(), std::move(slot));
    if (refused) {
        session->refuse(std::move(*refused));
    } else {
        session->start();
    }
}

void HttpServer::Impl::shed_one() {
    if (spare < 0) {
        return;
    }
    ::close(spare);
    spare = -1;
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        // Whatever the client sent is read first, so that closing does not
        // reset the connection and lose the answer; all of it best effort,
        // without waiting.
        char scrap[4096];
        for (int i = 0; i < 16 && ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0; ++i) {
        }
        std::ostringstream text;
        text << make_response(busy("the gateway is out of file descriptors; try again shortly"), false);
        const std::string answer = text.str();
        (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::close(fd);
    }
    spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

std::variant<std::unique_ptr<HttpServer>, std::string> HttpServer::start(net::io_context& io, const std::string& host,
                                                                          std::uint16_t port,
                                                                          const HttpLimits& limits,
                                                                          HttpHandler handler) {
    auto impl = std::make_shared<Impl>(io, limits, std::move(handler));
    beast::error_code ec;
    const auto address = net::ip::make_address(host, ec);
    const tcp::endpoint endpoint(address, port);
    const std::string where = host + ":" + std::to_string(port);
    if (ec || impl->acceptor.open(endpoint.protocol(), ec) ||
        impl->acceptor.set_option(net::socket_base::reuse_address(true), ec) || impl->acceptor.bind(endpoint, ec) ||
        impl->acceptor.listen(net::socket_base::max_listen_connections, ec)) {
        return "cannot listen on " + where + ": " + ec.message();
    }
    impl->port = impl->acceptor.local_endpoint().port();
    // The spare descriptor's accept must not wait.
    if (impl->acceptor.native_non_blocking(true, ec)) {
        return "cannot listen on " + where + ": " + ec.message();
    }
    impl->accept();
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::stop() {
    beast::error_code ec;
    impl_->acceptor.close(ec);  // a back-off under way then finds it closed
}

}  // namespace orvaned
