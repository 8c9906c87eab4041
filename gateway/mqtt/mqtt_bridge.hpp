// The gateway on MQTT: follows the gateway's events to publish relay states
// and port statuses, and the scheduler's to publish schedules, announces the
// entities to Home Assistant, and turns messages on the command topics into
// the gateway's operations, scenes and schedules' flags.
#ifndef ORVANE_GATEWAY_MQTT_BRIDGE_HPP
#define ORVANE_GATEWAY_MQTT_BRIDGE_HPP

#include "config/config.hpp"
#include "core/events.hpp"
#include "mqtt/ha_discovery.hpp"
#include "mqtt/mqtt_client.hpp"
#include "mqtt/mqtt_topics.hpp"
#include "schedule/scheduler.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

namespace orvaned {

class Gateway;

class MqttBridge {
public:
    // `config.mqtt` must be set; `password` is the password file's content.
    // Without a scheduler no schedule is published and their commands are
    // refused.
    static std::variant<std::unique_ptr<MqttBridge>, std::string> create(boost::asio::io_context& io,
                                                                         const Config& config, Gateway& gateway,
                                                                         std::optional<std::string> password,
                                                                         Scheduler* schedules = nullptr);
    ~MqttBridge();
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    // Follows the gateway and connects to the broker.
    void start();
    // Publishes "offline" for every port and for the gateway, waits (within
    // a bound) for the broker to take them, and disconnects.
    void stop();

private:
    MqttBridge(const Config& config, Gateway& gateway, Scheduler* schedules);

    void on_event(const GatewayEvent& event);
    void on_schedule_event(const ScheduleEvent& event);
    // Takes what the scheduler has now, to publish; the retained topics of
    // schedules no longer there are cleared.
    void refresh_schedules();
    void publish_schedule(const ScheduleState& schedule);
    void publish_schedules();
    // After a new configuration: what is announced and published follows it.
    void reannounce();
    void publish_port(std::size_t port);
    void on_connected();
    void on_message(const MqttMessage& message);
    void run(const MqttCommand& command, const MqttMessage& message);
    void clear_retained_command(const MqttMessage& message);
    // A command not carried out: logged, published on <base>/error and
    // recorded in the audit log (unless the gateway already has its row).
    void refuse(const MqttMessage& message, const MqttRefusal& refusal, const std::string& port,
                bool recorded = false);
    void tell_refusal(const MqttMessage& message, const MqttRefusal& refusal, const std::string& port,
                      bool recorded);
    void publish_all();
    void publish_relay(const std::string& card, int relay, const std::string& state);
    void publish_port(const std::string& port, const std::string& status);
    // The port of the card of that name, "" when there is none.
    [[nodiscard]] std::string port_of_card(const std::string& card) const;

    const Config& config_;
    const MqttConfig& mqtt_;
    Gateway& gateway_;
    MqttTopics topics_;
    std::vector<DiscoveryConfig> discovery_;
    std::set<std::string> announced_;  // the topics of discovery_
    std::set<std::string> relay_states_;  // the state topics of the configured cards
    std::set<std::string> schedule_states_;  // the retained topics of the scheduler's schedules
    // Commands this gateway removed from the broker: the empty message that
    // removes one also reaches us, live, and is no command.
    std::multiset<std::string> cleared_commands_;
    std::string discovery_pattern_;
    std::string who_;  // the audit log's name for commands from MQTT
    // What the gateway last said, published again on every connection.
    std::map<std::pair<std::string, int>, std::string> relays_;
    std::map<std::string, std::string> ports_;
    std::map<std::string, std::pair<std::string, std::string>> schedules_;  // name: enabled, next
    Scheduler* scheduler_;
    Subscription feed_;
    Subscription schedule_feed_;
    std::unique_ptr<MqttClient> client_;
    // Cleared when the bridge goes: an operation's answer may come later.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orvaned

#endif
