/*
 * Turns results of the gateway core, the scheduler and the store reader into HTTP answers. An
 * operation hands its arguments on with a callback; when the Result arrives, the callback picks
 * status and JSON body through the reply helpers above the class and calls respond, so the answer
 * may come after the method has returned. State, metrics, schedules and scenes are instead built
 * and returned at once. Separately, gateway and scheduler events are rendered to text and
 * published to the stream peers.
 */
#include "http/http_face.hpp"

#include "http/metrics.hpp"
#include "http/views.hpp"
#include "schedule/scenes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>

namespace orvaned {

using json = nlohmann::json;

namespace {

HttpResponse json_reply(unsigned status, const json& body) {
    HttpResponse r;
    r.status = status;
    r.body = body.dump();
    return r;
}

// A refusal or failure: the error word the API documents for each status,
// and the advice that a person at the API can follow.
HttpResponse error_reply(const Gateway& gateway, const Result& r) {
    // Result carries a port index, while the API speaks of names. Without a port the name stays
    // empty; only the latched answer uses it.
    const std::string port = r.port ? gateway.port_at(*r.port).config->name : std::string();
    switch (r.status) {
    // Neither is an error, so callers deal with them first. One that gets here falls out of the
    // switch to the 500 at the end.
    case Status::sent:
    case Status::queued:
        break;
    case Status::latched:
        return json_error(409, "latched",
                          r.rearm_first ? r.detail + " (POST /api/v1/ports/" + port + "/rearm)" : r.detail);
    case Status::full: {
        HttpResponse out = json_error(429, "queue full", r.detail);
        // Retry-After is in whole seconds, so the milliseconds are rounded up and held to at least
        // 1: 1500 ms gives 2, and 0 ms gives 1 rather than an invitation to retry at once.
        out.headers.emplace_back("Retry-After",
                                 std::to_string(std::max<std::int64_t>(1, (r.retry_after_ms + 999) / 1000)));
        return out;
    }
    case Status::offline:
        return json_error(503, "offline", r.detail);
    case Status::cancelled:
        return json_error(409, "cancelled", r.detail);
    case Status::stopping:
        return json_error(503, "stopping", r.detail);
    case Status::invalid:
        return json_error(400, "bad value", r.detail);
    case Status::not_recorded:
        return json_error(503, "not recorded", r.detail + " (GET /api/v1/state shows \"store\")");
    }
    return json_error(500, "internal", r.detail);
}

// A relay or port operation's answer.
HttpResponse operation_reply(const Gateway& gateway, const Result& r) {
    // Queued must be tested before the general check below, which would otherwise send it to
    // error_reply and answer 500 for a command that was accepted.
    if (r.status == Status::queued) {
        return json_reply(202, {{"queued", r.position}, {"expected_ms", r.expected_ms}});
    }
    if (r.status != Status::sent) {
        return error_reply(gateway, r);
    }
    // A result that names a card is answered with that card's relays; one without is taken as a
    // port operation and answered with port, time sent and latch.
    if (r.card) {
        const CardConfig& card = *gateway.cards().at(*r.card).config;
        return json_reply(200, {{"card", card.name}, {"relays", views::card_relays(card, r.relays)}});
    }
    return json_reply(200, {{"port", r.port ? gateway.port_at(*r.port).config->name : std::string()},
                            {"sent", r.sent_ms ? views::iso_time(*r.sent_ms) : ""},
                            {"latched", r.latched}});
}

// A scene's answer: sent shows every card it switched.
HttpResponse scene_reply(const Gateway& gateway, const std::string& scene, const Result& r) {
    // Anything but sent is answered as for a single operation, so a queued scene gets the same 202
    // with position and expected time.
    if (r.status != Status::sent) {
        return operation_reply(gateway, r);
    }
    return json_reply(200, {{"scene", scene}, {"cards", views::cards_relays(gateway, r.relays)}});
}

HttpResponse events_reply(const StoreRows<Event>& read, std::int64_t after_id) {
    if (!read.ok()) {
        return json_error(500, "store failed", "cannot read the audit log: " + read.error);
    }
    json rows = json::array();
    // Starts at the caller's own id so that an empty read hands the same position back. After 40,
    // rows 41 and 42 give last 42; no rows give last 40, and the client can go on asking from
    // there.
    std::int64_t last = after_id;
    for (const Event& e : read.rows) {
        rows.push_back(views::event(e));
        last = e.id;
    }
    return json_reply(200, {{"events", rows}, {"last", last}});
}

}  // namespace

// Both subscriptions capture this and publish into stream_, so stream_ must stay declared before
// feed_ and schedule_feed_: it is then built before the first event can arrive and destroyed after
// both subscriptions. An event for which views::message yields nothing is not published.
HttpFace::HttpFace(Gateway& gateway, StoreReader& reader, Scheduler& scheduler)
    : gateway_(gateway),
      reader_(reader),
      scheduler_(scheduler),
      feed_(gateway.subscribe([this](const GatewayEvent& event) {
          if (auto text = views::message(gateway_, event)) {
              stream_.publish(*text);
          }
      })),
      schedule_feed_(scheduler.subscribe([this](const ScheduleEvent& event) {
          if (auto text = views::message(gateway_, scheduler_, event)) {
              stream_.publish(*text);
          }
      })) {}

std::vector<std::string> HttpFace::schedule_names() const {
    const std::vector<ScheduleState> all = scheduler_.schedules();
    std::vector<std::string> names;
    std::transform(all.begin(), all.end(), std::back_inserter(names), [](const ScheduleState& s) { return s.name; });
    return names;
}

HttpResponse HttpFace::schedules() const { return json_reply(200, views::schedules(gateway_, scheduler_)); }

HttpResponse HttpFace::scenes() const { return json_reply(200, views::scenes(gateway_)); }

void HttpFace::set_schedule_enabled(const std::string& who, std::string_view name, bool enabled,
                                    HttpRespond respond) {
    // The callback owns a copy of the name, since the string_view may no longer be valid when the
    // result comes. It also captures this, so the face must outlive the pending call.
    scheduler_.set_enabled(who, name, enabled, [this, name = std::string(name), respond = std::move(respond)](const Result& r) {
        if (r.status != Status::sent) {
            return respond(error_reply(gateway_, r));
        }
        // The answer shows the schedule as the scheduler has it now, not the flag that was asked
        // for.
        const auto state = scheduler_.schedule(name);
        if (!state) {  // read anew meanwhile without it
            return respond(json_error(404, "not found", "no schedule named \"" + name + "\""));
        }
        respond(json_reply(200, views::schedule(gateway_, *state)));
    });
}

void HttpFace::apply_scene(const std::string& who, std::string_view name, bool wait, HttpRespond respond) {
    // Qualified because the member of the same name hides the free function.
    orvaned::apply_scene(gateway_, who, name, wait,
                         [&gateway = gateway_, scene = std::string(name), respond = std::move(respond)](const Result& r) {
                             respond(scene_reply(gateway, scene, r));
                         });
}

HttpResponse HttpFace::state() const { return json_reply(200, views::state(gateway_)); }

void HttpFace::subscribe(const std::shared_ptr<StreamPeer>& peer) {
    peer->send(views::state_message(gateway_));
    peer->send(views::schedules_message(gateway_, scheduler_));
    // Added only after both snapshots were sent, so that no published change reaches the peer
    // ahead of the state it applies to.
    stream_.add(peer);
}

HttpResponse HttpFace::metrics() const {
    HttpResponse r;
    r.content_type = "text/plain; version=0.0.4; charset=utf-8";
    r.body = metrics_text(gateway_, stream_.size());
    return r;
}

void HttpFace::events(std::int64_t after_id, int limit, HttpRespond respond) {
    reader_.events(after_id, limit, [after_id, respond = std::move(respond)](const StoreRows<Event>& rows) {
        respond(events_reply(rows, after_id));
    });
}

void HttpFace::newest_events(int limit, HttpRespond respond) {
    // There is no starting id here, so an empty log answers last 0.
    reader_.newest_events(limit,
                          [respond = std::move(respond)](const StoreRows<Event>& rows) { respond(events_reply(rows, 0)); });
}

// Wraps respond as the core's callback for the operations that share operation_reply. It holds a
// reference to the gateway rather than to the face.
Reply HttpFace::answer_with(HttpRespond respond) const {
    return [&gateway = gateway_, respond = std::move(respond)](const Result& r) {
        respond(operation_reply(gateway, r));
    };
}

void HttpFace::switch_relays(const std::string& who, int card, const std::vector<RelayEffect>& changes, bool wait,
                             HttpRespond respond) {
    gateway_.switch_relays(who, card, changes, wait, answer_with(std::move(respond)));
}

void HttpFace::pulse(const std::string& who, int card, int relay, std::int64_t ms, bool wait, HttpRespond respond) {
    gateway_.pulse(who, card, relay, ms, wait, answer_with(std::move(respond)));
}

void HttpFace::emergency_stop(const std::string& who, int port, HttpRespond respond) {
    gateway_.emergency_stop(who, port, answer_with(std::move(respond)));
}

void HttpFace::raw_command(const std::string& who, int port, const orvane::commands::Request& request, bool wait,
                           HttpRespond respond) {
    gateway_.raw_command(who, port, request, wait, answer_with(std::move(respond)));
}

void HttpFace::emergency_stop_all(const std::string& who, HttpRespond respond) {
    gateway_.emergency_stop_all(who, [&gateway = gateway_, respond = std::move(respond)](const Result& r) {
        // Each port's outcome is listed on failure too: if one of two ports could not be stopped,
        // the answer is 503 with both entries, and the caller sees which one still needs
        // attention.
        json ports = json::array();
        std::transform(r.ports.begin(), r.ports.end(), std::back_inserter(ports), [&gateway](const PortStop& p) {
            return json{{"port", gateway.port_at(p.port).config->name}, {"stopped", p.stopped}};
        });
        json body = {{"ports", ports}};
        const bool all_sent = r.status == Status::sent;
        if (!all_sent) {
            body["error"] = "unavailable";
            body["detail"] = r.detail + " (see ports)";
        }
        respond(json_reply(all_sent ? 200 : 503, body));
    });
}

void HttpFace::rearm(const std::string& who, int port, const HttpRespond& respond) {
    // respond comes by const reference, so the callback keeps its own copy for when the result
    // arrives.
    gateway_.rearm(who, port, [&gateway = gateway_, respond](const Result& r) {
        if (r.status != Status::sent) {
            return respond(error_reply(gateway, r));
        }
        respond(json_reply(200, {{"port", gateway.port_at(*r.port).config->name}, {"latched", false}}));
    });
}

}  // namespace orvaned
