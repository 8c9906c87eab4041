// The gateway as the routes see it: the core's operations with HTTP answers
// (status, error word, detail, Retry-After), the state and metrics, the
// audit log read from the store's reader, the schedules and scenes, and the
// event stream fed by the core's and the scheduler's events.
#ifndef ORVANE_GATEWAY_HTTP_FACE_HPP
#define ORVANE_GATEWAY_HTTP_FACE_HPP

#include "core/gateway.hpp"
#include "http/http_types.hpp"
#include "http/stream_hub.hpp"
#include "schedule/scheduler.hpp"
#include "store/store_reader.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvaned {

class HttpFace {
public:
    HttpFace(Gateway& gateway, StoreReader& reader, Scheduler& scheduler);
    HttpFace(const HttpFace&) = delete;
    HttpFace& operator=(const HttpFace&) = delete;

    // Index of the card or port of that name, or -1.
    [[nodiscard]] int find_card(std::string_view name) const { return gateway_.find_card(name); }
    [[nodiscard]] int find_port(std::string_view name) const { return gateway_.find_port(name); }
    // What the configuration says of the card at `card` (from find_card).
    [[nodiscard]] const CardConfig& card_config(int card) const {
        return *gateway_.cards().at(static_cast<std::size_t>(card)).config;
    }

    // The configuration as the gateway has it now.
    [[nodiscard]] const Config& config() const { return gateway_.config(); }
    // Whether the scheduler has a schedule of that name, and every name it has.
    [[nodiscard]] bool has_schedule(std::string_view name) const { return scheduler_.schedule(name).has_value(); }
    [[nodiscard]] std::vector<std::string> schedule_names() const;

    // GET /api/v1/state.
    [[nodiscard]] HttpResponse state() const;
    // GET /api/v1/stream: the state now, then every change and event.
    void subscribe(const std::shared_ptr<StreamPeer>& peer);

    // GET /metrics: Prometheus text.
    [[nodiscard]] HttpResponse metrics() const;

    // GET /api/v1/events, answered from the store's reader thread.
    void events(std::int64_t after, int limit, HttpRespond respond);
    // GET /api/v1/events?tail=N: the newest N.
    void newest_events(int limit, HttpRespond respond);

    // The gateway's operations (gateway.hpp), answered as the API does.
    void switch_relays(const std::string& who, int card, const std::vector<RelayEffect>& changes, bool wait,
                       HttpRespond respond);
    void pulse(const std::string& who, int card, int relay, std::int64_t ms, bool wait, HttpRespond respond);
    void emergency_stop(const std::string& who, int port, HttpRespond respond);
    void emergency_stop_all(const std::string& who, HttpRespond respond);
    void rearm(const std::string& who, int port, const HttpRespond& respond);
    void raw_command(const std::string& who, int port, const orvane::commands::Request& request, bool wait,
                     HttpRespond respond);

    // GET /api/v1/schedules and GET /api/v1/scenes.
    [[nodiscard]] HttpResponse schedules() const;
    [[nodiscard]] HttpResponse scenes() const;
    // The schedule's view once its flag is on disk.
    void set_schedule_enabled(const std::string& who, std::string_view name, bool enabled, HttpRespond respond);
    // A scene's answer: the relays of every card it switched, as a relay
    // command's answer shows one card's.
    void apply_scene(const std::string& who, std::string_view name, bool wait, HttpRespond respond);

private:
    [[nodiscard]] Reply answer_with(HttpRespond respond) const;

    Gateway& gateway_;
    StoreReader& reader_;
    Scheduler& scheduler_;
    StreamHub stream_;
    Subscription feed_;
    Subscription schedule_feed_;
};

}  // namespace orvaned

#endif
