/*
 * Runs libmosquitto inside a Boost.Asio event loop and keeps one broker connection alive.
 * attempt() starts a connection and watch() waits on a duplicate of its socket; service() then
 * runs the library's read and write steps, and check() looks after each whether the connection is
 * gone, in which case lost() schedules the next attempt. The library's callbacks note the new
 * state and post the owner's handlers to the loop. Publishing and subscribing do nothing while
 * disconnected, so the owner has to repeat both in its connected handler.
 */
#include "mqtt/mqtt_client.hpp"

#include "core/log.hpp"

#include <boost/asio/post.hpp>

#include <mosquitto.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

namespace orvaned {

using namespace std::chrono_literals;

namespace {

constexpr auto first_backoff = 500ms;
constexpr auto longest_backoff = 10s;

void log_mqtt(const std::string& line) { orvaned::log_line("mqtt: " + line); }

}  // namespace

// True only on the drop that makes the count equal in_a_row, so lost() warns once per run of quick
// drops: with in_a_row at 3, the third returns true and the fourth false. A connection that lasted
// at least soon starts the count over.
bool QuickDrops::ended(std::chrono::steady_clock::duration lasted) {
    if (lasted >= soon) {
        count_ = 0;
        return false;
    }
    return ++count_ == in_a_row;
}

MqttClient::MqttClient(boost::asio::io_context& io, const MqttOptions& options, Handlers handlers)
    : io_(io), options_(options), handlers_(std::move(handlers)), m_(nullptr, mosquitto_destroy), socket_(io),
      retry_(io), misc_(io), backoff_(first_backoff) {}

std::variant<std::unique_ptr<MqttClient>, std::string> MqttClient::create(boost::asio::io_context& io,
                                                                          const MqttOptions& options,
                                                                          Handlers handlers) {
    std::unique_ptr<MqttClient> c(new MqttClient(io, options, std::move(handlers)));
    // The clean session (true) makes the broker keep no subscriptions for us between connections;
    // the last argument comes back as self in the callbacks.
    c->m_.reset(mosquitto_new(options.client_id.c_str(), true, c.get()));
    if (!c->m_) {
        return std::string("cannot make an MQTT client: out of memory");
    }
    // Run here as well as in attempt(), so that a bad setting, such as an unusable ca_file, is
    // reported to the caller instead of ending in retries.
    if (std::string err = c->configure(); !err.empty()) {
        return err;
    }
    return c;
}

std::string MqttClient::configure() {
    mosquitto* m = m_.get();
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    int rc = mosquitto_will_set(m, options_.will_topic.c_str(), static_cast<int>(options_.will_payload.size()),
                                options_.will_payload.data(), 1, true);
    if (rc == MOSQ_ERR_SUCCESS && options_.username) {
        rc = mosquitto_username_pw_set(m, options_.username->c_str(),
                                       options_.password ? options_.password->c_str() : nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        return std::string("MQTT: ") + mosquitto_strerror(rc);
    }
    if (options_.ca_file) {
        rc = mosquitto_tls_set(m, options_.ca_file->c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            return "MQTT: cannot use ca_file " + *options_.ca_file + ": " + mosquitto_strerror(rc);
        }
    }
    mosquitto_connect_callback_set(m, &MqttClient::on_connect);
    mosquitto_message_callback_set(m, &MqttClient::on_message);
    mosquitto_publish_callback_set(m, &MqttClient::on_publish);
    return "";
}

// Posted handlers share alive_, so clearing it first makes those still waiting in the loop return
// before they touch the object.
MqttClient::~MqttClient() {
    *alive_ = false;
    // Cancelling the timers and closing the watch throw only on a broken
    // descriptor; a destructor has nobody to tell and must not throw.
    try {
        stop();
    } catch (const std::exception&) {
    }
}

void MqttClient::start() {
    stopped_ = false;
    attempt();
    tick();
}

void MqttClient::stop() {
    if (stopped_) {
        return;
    }
    // Set before the rest, so that check() and the timers' handlers start no new attempt while the
    // client winds down.
    stopped_ = true;
    if (connected_) {
        flush();
        // Written at once when the socket takes it.
        mosquitto_disconnect(m_.get());
    }
    connected_ = false;
    close_watch();
    retry_.cancel();
    misc_.cancel();
}

// libmosquitto's own loop on its socket, from the stop handler: nothing of
// the event loop runs meanwhile.
void MqttClient::flush() {
    using std::chrono::steady_clock;
    // One fixed deadline bounds the whole wait however many rounds it takes. on_publish() empties
    // unacknowledged_ from inside mosquitto_loop().
    const auto deadline = steady_clock::now() + flush_bound;
    while (!unacknowledged_.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0 || mosquitto_loop(m_.get(), static_cast<int>(left.count()), 1) != MOSQ_ERR_SUCCESS) {
            break;
        }
    }
    if (!unacknowledged_.empty()) {
        log_mqtt("stopping: the broker did not acknowledge " + std::to_string(unacknowledged_.size()) +
                 " messages within " + std::to_string(flush_bound.count()) + " s");
    }
}

void MqttClient::attempt() {
    // An old refusal would be given as the reason for a new failure, and the old message ids would
    // never be acknowledged on the new connection.
    refusal_.clear();
    unacknowledged_.clear();
    // A fresh client for every connection: libmosquitto would otherwise
    // send again what an earlier connection left unacknowledged, after the
    // newer states that the owner publishes on connecting.
    if (mosquitto_reinitialise(m_.get(), options_.client_id.c_str(), true, this) != MOSQ_ERR_SUCCESS) {
        return lost("out of memory");
    }
    // Reinitialising wipes the will, the login, the TLS setting and the callbacks, so they are set
    // again.
    if (std::string err = configure(); !err.empty()) {
        return lost(err);
    }
    // Non-blocking: the TCP (and TLS) handshake goes on in the loop. The
    // host should be an address: a name is looked up here, blocking.
    const int rc = mosquitto_connect_async(m_.get(), options_.host.c_str(), options_.port, options_.keepalive_s);
    if (rc != MOSQ_ERR_SUCCESS) {
        return lost(rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc));
    }
    watch();
}

void MqttClient::watch() {
    const int fd = mosquitto_socket(m_.get());
    // libmosquitto closes its own descriptor when it gives up. The event loop gets a duplicate
    // that it can own and close, so neither closes the other's.
    const int copy = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return lost("no socket");
    }
    ++generation_;
    socket_.assign(copy);
    wait_read();
    wait_write();
}

void MqttClient::wait_read() {
    socket_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [this, g = generation_](const boost::system::error_code& ec) {
                           // A lost connection raises generation_, so a wait from an earlier one
                           // does nothing. The second test is needed because service() can itself
                           // lose the connection.
                           if (!ec && g == generation_) {
                               service(true);
                               if (g == generation_) {
                                   wait_read();
                               }
                           }
                       });
}

void MqttClient::wait_write() {
    // A socket is writable nearly all the time, so waiting with nothing to send would spin the
    // loop; writing_ keeps a second wait from being queued.
    if (writing_ || !mosquitto_want_write(m_.get())) {
        return;
    }
    writing_ = true;
    socket_.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                       [this, g = generation_](const boost::system::error_code& ec) {
                           if (!ec && g == generation_) {
                               // Cleared first, since service() ends in wait_write(), which would
                               // otherwise decline to wait for what is still unsent.
                               writing_ = false;
                               service(false);
                           }
                       });
}

void MqttClient::service(bool readable) {
    mosquitto* m = m_.get();
    int rc = MOSQ_ERR_SUCCESS;
    // Until the broker has accepted us the read step also carries the TLS
    // handshake on, which may wait for the socket to take data.
    if (readable || !connected_) {
        rc = mosquitto_loop_read(m, 1);
    }
    // When the read step closed the socket, its rc is kept for check() to report.
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(m) >= 0) {
        rc = mosquitto_loop_write(m, 1);
    }
    check(rc);
}

void MqttClient::check(int rc) {
    if (stopped_) {
        return;
    }
    if (mosquitto_socket(m_.get()) < 0) {
        // libmosquitto closed its socket after an error.
        std::string why = !refusal_.empty() ? "refused: " + refusal_
                          : rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno))
                                                 : mosquitto_strerror(rc);
        return lost(why);
    }
    wait_write();
}

void MqttClient::close_watch() {
    ++generation_;
    writing_ = false;
    boost::system::error_code ignored;
    socket_.close(ignored);  // the duplicate only
}

void MqttClient::lost(const std::string& why) {
    const bool was_connected = connected_;
    connected_ = false;
    close_watch();
    // Only accepted connections count here; failed attempts leave the run of quick drops as it is.
    if (was_connected && quick_drops_.ended(std::chrono::steady_clock::now() - connected_at_)) {
        log_mqtt("the broker dropped the connection within " + std::to_string(QuickDrops::soon.count()) +
                 " s of accepting it " + std::to_string(QuickDrops::in_a_row) +
                 " times in a row: another client may be using the client_id \"" + options_.client_id +
                 "\" (a broker drops the older of two clients with one id); give each gateway its own client_id");
    }
    const std::string problem = "no connection to " + options_.host + ":" + std::to_string(options_.port) + " (" +
                                why + "); retrying";
    // The same failure repeated at each retry is logged once; on_connect() clears last_problem_,
    // so it is logged again after a connection.
    if (was_connected || problem != last_problem_) {
        log_mqtt(problem);
        last_problem_ = problem;
    }
    retry_.expires_after(backoff_);
    // The waits go 0.5, 1, 2, 4, 8 and then 10 s, as 16 is capped, until on_connect() sets them
    // back.
    backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, longest_backoff);
    retry_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec && !stopped_) {
            attempt();
        }
    });
}

// Keep-alive pings and their time-outs.
void MqttClient::tick() {
    misc_.expires_after(1s);
    misc_.async_wait([this](const boost::system::error_code& ec) {
        // ec comes first: after a cancel the object may already be gone, and stopped_ must not be
        // read.
        if (ec || stopped_) {
            return;
        }
        if (socket_.is_open()) {
            check(mosquitto_loop_misc(m_.get()));
        }
        tick();
    });
}

void MqttClient::publish(const std::string& topic, std::string_view payload, bool retain) {
    if (!connected_) {
        return;
    }
    int mid = 0;
    if (mosquitto_publish(m_.get(), &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                          retain) == MOSQ_ERR_SUCCESS) {
        // on_publish() removes the id when the broker acknowledges, which takes a later read step,
        // so the id is in the set by then.
        unacknowledged_.insert(mid);
    }
    wait_write();
}

void MqttClient::subscribe(const std::string& pattern) {
    if (!connected_) {
        return;
    }
    mosquitto_subscribe(m_.get(), nullptr, pattern.c_str(), 1);
    wait_write();
}

void MqttClient::on_connect(mosquitto* /*m*/, void* self, int rc) {
    auto* c = static_cast<MqttClient*>(self);
    if (rc != 0) {
        // Kept for check(), which reports it once libmosquitto has closed the socket.
        c->refusal_ = mosquitto_connack_string(rc);
        return;
    }
    c->connected_ = true;
    c->connected_at_ = std::chrono::steady_clock::now();
    c->backoff_ = first_backoff;
    c->last_problem_.clear();
    log_mqtt("connected to " + c->options_.host + ":" + std::to_string(c->options_.port) + " as " +
        c->options_.client_id);
    // libmosquitto holds its own locks while it calls back; what the
    // handlers publish is sent after the callback has returned.
    boost::asio::post(c->io_, [c, alive = c->alive_] {
        // The connection may be lost between the post and this call, so connected_ is tested
        // again.
        if (*alive && c->connected_ && c->handlers_.connected) {
            c->handlers_.connected();
        }
    });
}

// Called on the loop's thread (from a read step, or from flush()).
void MqttClient::on_publish(mosquitto* /*m*/, void* self, int mid) {
    static_cast<MqttClient*>(self)->unacknowledged_.erase(mid);
}

void MqttClient::on_message(mosquitto* /*m*/, void* self, const mosquitto_message* msg) {
    auto* c = static_cast<MqttClient*>(self);
    if (c->handlers_.message && msg->topic != nullptr) {
        // Copied because libmosquitto frees the message after the callback. An absent payload
        // becomes an empty string, which is how the removal of a retained message arrives.
        std::string payload;
        if (msg->payload != nullptr && msg->payloadlen > 0) {
            payload.assign(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
        }
        boost::asio::post(c->io_, [c, alive = c->alive_,
                                   message = MqttMessage{msg->topic, std::move(payload), msg->retain}]() {
            if (*alive && c->handlers_.message) {
                c->handlers_.message(message);
            }
        });
    }
}

}  // namespace orvaned
