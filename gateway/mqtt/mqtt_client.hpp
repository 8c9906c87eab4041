// An MQTT connection (libmosquitto) driven by the gateway's event loop:
// the loop watches the client's socket and calls libmosquitto's read,
// write and housekeeping steps, so every callback arrives on the loop's
// thread. Lost connections are retried with a growing delay.
#ifndef ORVANE_GATEWAY_MQTT_CLIENT_HPP
#define ORVANE_GATEWAY_MQTT_CLIENT_HPP

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

struct mosquitto;
struct mosquitto_message;

namespace orvaned {

struct MqttOptions {
    std::string host;
    std::uint16_t port = 1883;
    std::string client_id;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> ca_file;  // TLS, the broker's certificate checked against it
    std::string will_topic;              // published "offline" (retained) by the broker if we vanish
    std::string will_payload;
    int keepalive_s = 30;
};

struct MqttMessage {
    std::string topic;
    std::string payload;
    bool retained = false;  // sent from the broker's store, not live
};

// Connections that the broker drops soon after accepting them. Two clients
// under one client id do that to each other: the broker drops the older at
// every connect, and each reconnects at once, for ever.
class QuickDrops {
public:
    static constexpr std::chrono::seconds soon{5};
    static constexpr int in_a_row = 3;
    // A connection ended after `lasted`; true when this makes `in_a_row`
    // quick drops in a row (once per such run).
    bool ended(std::chrono::steady_clock::duration lasted);

private:
    int count_ = 0;
};

class MqttClient {
public:
    struct Handlers {
        std::function<void()> connected;                   // each time the broker accepted us
        std::function<void(const MqttMessage&)> message;   // a message on a subscribed topic
    };

    // Sets the client up (will, credentials, TLS); an error says why not.
    // Call mosquitto_lib_init() once before.
    static std::variant<std::unique_ptr<MqttClient>, std::string> create(boost::asio::io_context& io,
                                                                         const MqttOptions& options,
                                                                         Handlers handlers);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Connects, and keeps reconnecting until stop().
    void start();
    // Waits until the broker has acknowledged what was published, at most
    // `flush_bound` (the loop waits with it: call it only when stopping),
    // then disconnects cleanly (the broker then does not send the will).
    void stop();
    static constexpr std::chrono::seconds flush_bound{2};

    [[nodiscard]] bool connected() const { return connected_; }
    // QoS 1. Dropped while not connected: the owner republishes what
    // matters when `connected` is called again.
    void publish(const std::string& topic, std::string_view payload, bool retain);
    // Published on this connection and not yet acknowledged by the broker.
    [[nodiscard]] std::size_t unacknowledged() const { return unacknowledged_.size(); }
    void subscribe(const std::string& pattern);

private:
    MqttClient(boost::asio::io_context& io, const MqttOptions& options, Handlers handlers);
    // Will, credentials, TLS and callbacks; an error says why not.
    [[nodiscard]] std::string configure();
    static void on_connect(mosquitto* m, void* self, int rc);
    static void on_message(mosquitto* m, void* self, const mosquitto_message* msg);
    static void on_publish(mosquitto* m, void* self, int mid);
    void flush();

    void attempt();
    void watch();
    void wait_read();
    void wait_write();
    void service(bool readable);
    void check(int rc);
    void lost(const std::string& why);
    void close_watch();
    void tick();

    boost::asio::io_context& io_;
    MqttOptions options_;
    Handlers handlers_;
    std::unique_ptr<mosquitto, void (*)(mosquitto*)> m_;
    // A duplicate of libmosquitto's socket, so the loop never closes the
    // library's own; replaced at every connection.
    boost::asio::posix::stream_descriptor socket_;
    boost::asio::steady_timer retry_;
    boost::asio::steady_timer misc_;
    std::uint64_t generation_ = 0;  // waits of an older socket are ignored
    bool writing_ = false;          // a write wait is pending
    bool connected_ = false;
    // Cleared when this client goes, so that a handler posted from one of
    // libmosquitto's callbacks never runs on a destroyed client.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool stopped_ = true;
    std::chrono::milliseconds backoff_;
    std::string refusal_;           // the broker's reason, when it refused us
    std::set<int> unacknowledged_;  // message ids published and not yet acknowledged
    std::chrono::steady_clock::time_point connected_at_;
    QuickDrops quick_drops_;
    std::string last_problem_;      // logged once until it changes
};

}  // namespace orvaned

#endif
