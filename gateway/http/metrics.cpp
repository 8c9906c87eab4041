/*
 * Renders the gateway's state as one Prometheus text, built afresh on each call from the ports'
 * current counters. The per-port gauges and counters share one helper, the emergency stop
 * histogram is written out by hand because each port needs several lines, and the gateway-wide
 * values come last without a port label.
 */
#include "http/metrics.hpp"

#include <charconv>
#include <initializer_list>
#include <string_view>
#include <system_error>

namespace orvaned {

namespace {

// The shortest text that reads back as the same number, as Prometheus takes it.
std::string number_text(double v) {
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so 32 bytes hold any value.
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc{} ? std::string(buf, end) : std::string("NaN");
}

}  // namespace

std::string metrics_text(const Gateway& gateway, std::size_t stream_clients) {
    std::string out;
    const auto add = [&out](std::initializer_list<std::string_view> parts) {
        for (const std::string_view part : parts) {
            out += part;
        }
    };
    // HELP and TYPE may appear once per metric name, so they stand before the loop over the ports.
    // `value` turns a port into text; the string it returns lives until the add call ends, which
    // keeps the views in the list valid.
    const auto family = [&](std::string_view name, std::string_view type, std::string_view help, auto value) {
        add({"# HELP ", name, " ", help, "\n# TYPE ", name, " ", type, "\n"});
        for (std::size_t i = 0; i < gateway.port_count(); ++i) {
            const Port& p = gateway.port_at(i);
            add({name, "{port=\"", p.config->name, "\"} ", value(p), "\n"});
        }
    };
    family("orvaned_queue_length", "gauge", "Commands waiting for the port's line.",
           [](const Port& p) { return std::to_string(p.queue_length()); });
    family("orvaned_packets_sent_total", "counter", "Packets that went out whole.",
           [](const Port& p) { return std::to_string(p.counters.packets_sent); });
    family("orvaned_packets_failed_total", "counter", "Packets whose write failed.",
           [](const Port& p) { return std::to_string(p.counters.packets_failed); });
    family("orvaned_port_online", "gauge", "1 while the port is open.",
           [](const Port& p) { return std::string(p.online ? "1" : "0"); });
    family("orvaned_port_latched", "gauge", "1 while an emergency stop latches the port.",
           [](const Port& p) { return std::string(p.latched ? "1" : "0"); });
    add({"# HELP orvaned_estop_latency_seconds From an emergency stop's request to its packet's start.\n"
         "# TYPE orvaned_estop_latency_seconds histogram\n"});
    for (std::size_t i = 0; i < gateway.port_count(); ++i) {
        const Port& p = gateway.port_at(i);
        const PortCounters& n = p.counters;
        const std::string_view port = p.config->name;
        // Prometheus reads le buckets as cumulative, and the counts are printed as stored with no
        // running sum here, so each must already include those of the smaller bounds. Every bound
        // needs a count at the same index.
        for (std::size_t b = 0; b < n.latency_buckets.size(); ++b) {
            add({"orvaned_estop_latency_seconds_bucket{port=\"", port, "\",le=\"", number_text(n.latency_buckets[b]),
                 "\"} ", std::to_string(n.estop_latency_counts[b]), "\n"});
        }
        // The histogram format wants the +Inf bucket equal to _count, so both print this one
        // number.
        const std::string count = std::to_string(n.estops);
        add({"orvaned_estop_latency_seconds_bucket{port=\"", port, "\",le=\"+Inf\"} ", count, "\n",
             "orvaned_estop_latency_seconds_sum{port=\"", port, "\"} ", number_text(n.estop_latency_sum), "\n",
             "orvaned_estop_latency_seconds_count{port=\"", port, "\"} ", count, "\n"});
    }
    add({"# HELP orvaned_stream_clients Open event streams.\n# TYPE orvaned_stream_clients gauge\n"
         "orvaned_stream_clients ",
         std::to_string(stream_clients), "\n"});
    // An empty problem text is what counts as healthy.
    const bool store_ok = gateway.store_problem().empty();
    add({"# HELP orvaned_store_ok 1 while the state database takes every write.\n",
         "# TYPE orvaned_store_ok gauge\n", "orvaned_store_ok ", store_ok ? "1" : "0", "\n"});
    add({"# HELP orvaned_store_waiting Writes held in memory, not yet in the state database.\n",
         "# TYPE orvaned_store_waiting gauge\n", "orvaned_store_waiting ", std::to_string(gateway.store_waiting()),
         "\n"});
    return out;
}

}  // namespace orvaned
