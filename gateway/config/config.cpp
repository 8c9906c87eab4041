/*
 * Turns the gateway's TOML configuration text into a checked Config, or into a ConfigError naming
 * file, line and reason. load_config reads the file and hands its text to parse_config, which
 * parses it and lets read_config walk the tree with one reader per table. Any reader that meets a
 * bad value throws Refused, so reading ends at the first fault and no half-filled Config gets out.
 * The order of reading matters: ports come before cards, and cards, site and scenes before
 * schedules, because later tables name entries of earlier ones. The remaining functions look
 * entries up by name and turn times and days back into text.
 */
#include "config/config.hpp"

#include "config/file_text.hpp"
#include "http/request_target.hpp"

#include <command_argument.hpp>
#include <names.hpp>
#include <numbers.hpp>
#include <date/tz.h>
#include <toml++/toml.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <sstream>

namespace orvaned {

std::string ConfigError::message() const {
    std::string out = file;
    if (line > 0) {
        out += ':' + std::to_string(line);
    }
    return out + ": " + reason;
}

// Takes numeric addresses only. A name such as "localhost" fails both conversions and counts as
// not loopback, because nothing is resolved here.
bool is_loopback(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    // IPv6 has a single loopback address, ::1, and so an exact test is enough here.
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

namespace {

// Thrown inside this file only, turned into a ConfigError at the top.
struct Refused {
    // Counted from 1; 0 where there is no line to point at.
    int line;
    std::string reason;
};

int line_of(const toml::node& n) { return static_cast<int>(n.source().begin.line); }

// Being noreturn, this lets the readers test a pointer for null, call refuse and then use the
// pointer without a return in between.
[[noreturn]] void refuse(const toml::node& n, std::string reason) { throw Refused{line_of(n), std::move(reason)}; }

// Each table lists the keys it knows; any other key is most likely a typo.
void known_keys(const toml::table& t, std::initializer_list<std::string_view> keys, const std::string& where) {
    // Looks at this one level only; nested tables are checked by their own readers. The line
    // reported is the key's, not the value's, since the key is what is misspelt.
    for (auto&& [k, v] : t) {
        // `where` is appended as it stands, so it brings its own leading space (" in [mqtt]"); the
        // root table passes an empty one.
        if (std::find(keys.begin(), keys.end(), k.str()) == keys.end()) {
            throw Refused{static_cast<int>(k.source().begin.line),
                          "unknown key \"" + std::string(k.str()) + "\"" + where};
        }
    }
}

// The typed getters below share one pattern: the node must already have the wanted TOML type,
// nothing is converted, and `what` opens the error message. An unquoted 5 is therefore no string.
std::string get_string(const toml::node& n, const std::string& what) {
    const auto* s = n.as_string();
    if (s == nullptr) {
        refuse(n, what + " must be a string");
    }
    return s->get();
}

// Both bounds are inclusive. A float such as 5.0 is refused too, since as_integer gives null for
// it. Callers narrow the result with a cast, which is sound only because the range passed here
// fits the smaller type.
std::int64_t get_integer(const toml::node& n, const std::string& what, std::int64_t lo, std::int64_t hi) {
    const auto* i = n.as_integer();
    if (i == nullptr || i->get() < lo || i->get() > hi) {
        refuse(n, what + " must be an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
    }
    return i->get();
}

bool get_bool(const toml::node& n, const std::string& what) {
    const auto* b = n.as_boolean();
    if (b == nullptr) {
        refuse(n, what + " must be true or false");
    }
    return b->get();
}

// Returns a reference into the parsed tree, so it must not outlive the root table.
const toml::table& get_table(const toml::node& n, const std::string& what) {
    const auto* t = n.as_table();
    if (t == nullptr) {
        refuse(n, what + " must be a table");
    }
    return *t;
}

// A table's entries in the order the file has them (a table by itself
// is sorted by key): ports and cards are shown as the file lists them.
struct Entry {
    // Both point into the table that was walked and are valid only as long as it is.
    const toml::key* key;
    const toml::node* node;
};
std::vector<Entry> in_file_order(const toml::table& t) {
    std::vector<Entry> out;
    for (auto&& [k, v] : t) {
        out.push_back({&k, &v});
    }
    // Line first, then column, so that entries of an inline table written on one line keep their
    // order as well.
    std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
        const auto& pa = a.key->source().begin;
        const auto& pb = b.key->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    return out;
}

// The page's address as users reach it: http(s)://host[:port][/path].
std::string get_public_url(const toml::node& n) {
    std::string s = get_string(n, "public_url");
    const auto scheme_end = s.find("://");
    const std::string scheme = scheme_end == std::string::npos ? "" : s.substr(0, scheme_end);
    const bool ok = (scheme == "http" || scheme == "https") && s.size() > scheme_end + 3 &&
                    s[scheme_end + 3] != '/' &&
                    s.find_first_of(" \t\r\n\"<>\\^`{|}#?", scheme_end + 3) == std::string::npos;
    if (!ok) {
        refuse(n, "public_url must be the page's address as users reach it, like \"https://relays.example\" or "
                  "\"http://192.168.1.5:8425\" (no query, no fragment)");
    }
    return s;
}

// A relay number written as a table key, such as "1".
int relay_key(const toml::key& k, const std::string& what) {
    // The key is text in TOML, so it is parsed as a number here. Callers rely on the result lying
    // in relay_range when they use it, less one, as an index into a card's relays.
    const auto s = k.str();
    const auto relay = orvane::commands::whole_number(s, orvane::commands::relay_range.min,
                                                      orvane::commands::relay_range.max);
    if (!relay) {
        throw Refused{static_cast<int>(k.source().begin.line),
                      what + ": \"" + std::string(s) + "\" is not a relay; relays are " +
                          orvane::commands::range_text(orvane::commands::Kind::relay)};
    }
    return static_cast<int>(*relay);
}

// A name that travels in URLs and topics.
void check_name(const toml::key& k, const std::string& what) {
    const auto s = k.str();
    if (!orvane::commands::is_name(s)) {
        throw Refused{static_cast<int>(k.source().begin.line),
                      what + " \"" + std::string(s) + "\": " + orvane::commands::name_rule()};
    }
}

// A web origin as browsers send it: scheme://host[:port], nothing more.
// Anything else could never match a request's Origin, so it is refused
// rather than ignored.
std::string get_origin(const toml::node& n) {
    std::string s = get_string(n, "each of origins");
    // Throws through refuse, so each test below may assume that the ones before it passed.
    const auto wrong = [&](const std::string& what) {
        refuse(n, "origin \"" + s + "\" " + what +
                      ": an origin is scheme://host[:port] with http or https, like \"https://home.example:8123\"");
    };
    const auto scheme_end = s.find("://");
    const std::string scheme = scheme_end == std::string::npos ? "" : s.substr(0, scheme_end);
    // Must come before the substr below: without "://" scheme_end is npos, and this test is what
    // stops the code from going on with it.
    if (scheme != "http" && scheme != "https") {
        wrong("does not start with http:// or https://");
    }
    const std::string rest = s.substr(scheme_end + 3);
    if (rest.find('*') != std::string::npos) {
        wrong("has a '*': each origin is named in full");
    }
    if (rest.find_first_of("?#") != std::string::npos) {
        wrong("has a query or a fragment");
    }
    if (!rest.empty() && rest.back() == '/') {
        wrong("ends with '/'");
    }
    if (rest.find('/') != std::string::npos) {
        wrong("has a path");
    }
    if (rest.find('@') != std::string::npos) {
        wrong("has a user name");
    }
    // The port: digits after the last ':' that is not inside an IPv6 [address].
    const auto bracket = rest.rfind(']');
    const auto colon = rest.rfind(':');
    // In "[fd00::5]" the last ':' lies before the ']' and belongs to the address, so there is no
    // port. In "[fd00::5]:8123" it lies after the bracket and starts one.
    const bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    const std::string host = has_port ? rest.substr(0, colon) : rest;
    if (host.empty()) {
        wrong("has no host");
    }
    if (has_port) {
        unsigned port = 0;
        const char* first = rest.data() + colon + 1;
        const char* last = rest.data() + rest.size();
        const auto [end, ec] = std::from_chars(first, last, port);
        if (first == last || ec != std::errc{} || end != last || port < 1 || port > 65535) {
            wrong("has a port that is not a number from 1 to 65535");
        }
    }
    return s;
}

// Whether two paths lead to one file, links followed: the same file, or
// two nodes of the same character device. False where either is not there.
bool same_device(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    // stat, unlike lstat, follows links, so a link under /dev/serial/by-id is compared by its
    // target.
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) {
        return false;
    }
    // Device and inode number identify the node in the file system; st_rdev identifies the device
    // behind a character node. The second test finds two separate nodes made for the same
    // hardware, whose inodes differ.
    return (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) ||
           (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev);
}

// Two ports whose paths lead to one device (a link and its target, two
// links): only the first could ever open it. Compared where both exist.
void check_own_device(const toml::node& n, const PortConfig& port, const std::vector<PortConfig>& before) {
    for (const PortConfig& other : before) {
        // Compared as text first, because this also works while the device is unplugged, when stat
        // would fail and same_device would say false.
        if (other.path == port.path) {
            refuse(n, "port " + port.name + ": path " + port.path + " is already used by port " + other.name);
        }
        if (same_device(other.path, port.path)) {
            refuse(n, "ports " + other.name + " (" + other.path + ") and " + port.name + " (" + port.path +
                          ") lead to the same device, which only one port can open: give each port its own device");
        }
    }
}

void read_listen(const toml::node& n, Config& c) {
    const std::string s = get_string(n, "listen");
    const auto colon = s.rfind(':');
    std::string host = colon == std::string::npos ? "" : s.substr(0, colon);
    // inet_pton takes an IPv6 address without its brackets. The bare form is also what listen_host
    // keeps, which is_loopback needs later.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    unsigned port = 0;
    const char* p = s.data() + colon + 1;
    const char* end = s.data() + s.size();
    const bool port_ok = colon != std::string::npos && p != end && std::from_chars(p, end, port).ptr == end &&
                         port <= std::numeric_limits<std::uint16_t>::max();
    // Only serves as a place for inet_pton to write to. It is large enough for either address
    // family, and its content is not used.
    in6_addr scratch{};
    const bool host_ok = inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
                         inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
    if (!port_ok || !host_ok) {
        refuse(n, "listen must be a numeric address and a port, like \"127.0.0.1:8425\" or \"[::1]:8425\"");
    }
    c.listen_host = host;
    c.listen_port = static_cast<std::uint16_t>(port);
}

PortConfig read_port(const toml::key& name, const toml::node& n) {
    // The name is checked before anything else, as it goes into the error messages and into the
    // config.
    check_name(name, "port");
    const std::string where = " in [ports." + std::string(name.str()) + "]";
    const auto& t = get_table(n, "[ports." + std::string(name.str()) + "]");
    known_keys(t, {"path", "power_on", "estop_latch", "queue"}, where);
    PortConfig p;
    p.name = name.str();
    if (const auto* path = t.get("path")) {
        p.path = get_string(*path, "path");
    }
    // A missing path and an empty one meet in the same refusal. It points at the table, since
    // there may be no path node to point at.
    if (p.path.empty()) {
        refuse(t, "[ports." + p.name + "] needs a path (the serial port, e.g. /dev/serial/by-id/...)");
    }
    if (const auto* po = t.get("power_on")) {
        const std::string v = get_string(*po, "power_on");
        if (v == "off") {
            p.power_on = PowerOn::off;
        } else if (v == "restore") {
            p.power_on = PowerOn::restore;
        } else if (v == "leave") {
            p.power_on = PowerOn::leave;
        } else {
            refuse(*po, "power_on must be \"off\", \"restore\" or \"leave\"");
        }
    }
    // Optional keys are written only when present; otherwise the default that PortConfig gives the
    // field stays.
    if (const auto* latch = t.get("estop_latch")) {
        p.estop_latch = get_bool(*latch, "estop_latch");
    }
    if (const auto* q = t.get("queue")) {
        // The lower bound of 8 also makes the cast to an unsigned size harmless, since no negative
        // number gets through.
        p.queue_limit = static_cast<std::size_t>(get_integer(*q, "queue", 8, 4096));
    }
    return p;
}

// One relay's entry in a card's relays table: its name alone
// (1 = "porch"), or a table of its settings ([cards.X.relays.1]).
void read_relay(const toml::node& v, int r, RelaySettings& relay) {
    // Used in the messages below, so that a fault is reported with the relay's number and not just
    // with its line.
    const std::string which = "relay " + std::to_string(r);
    const auto check_label = [&](const toml::node& n, std::string label) {
        if (label.empty()) {
            refuse(n, "the name of " + which + " is empty; leave the name out instead");
        }
        // Relays are picked by number or by name: a name that reads as a
        // number would pick another relay than the one it names.
        if (orvane::commands::whole_number(label, 0, std::numeric_limits<std::int64_t>::max())) {
            refuse(n, "the name of " + which + " is a number, \"" + label +
                          "\", which would be read as a relay number: give it a word");
        }
        // Stored only after both checks, so a relay's name is either empty (none given) or a
        // usable word.
        relay.name = std::move(label);
    };
    // The short form sets the name and nothing else; the other settings keep their defaults.
    if (v.is_string()) {
        check_label(v, get_string(v, "the name of " + which));
        return;
    }
    const auto* t = v.as_table();
    if (t == nullptr) {
        refuse(v, "relays: " + which +
                      " must be a string, its name (1 = \"porch\"), or a table of its settings "
                      "([cards.NAME.relays.1] with name, hidden, kind, pulse_ms, confirm)");
    }
    known_keys(*t, {"name", "hidden", "kind", "pulse_ms", "confirm"}, " of " + which);
    if (const auto* n = t->get("name")) {
        check_label(*n, get_string(*n, "the name of " + which));
    }
    if (const auto* n = t->get("hidden")) {
        relay.hidden = get_bool(*n, "hidden of " + which);
    }
    if (const auto* n = t->get("confirm")) {
        relay.confirm = get_bool(*n, "confirm of " + which);
    }
    // Read before kind, because the check for a momentary relay below looks at relay.pulse_ms.
    // With the two swapped, each momentary relay would be refused. The order of the keys in the
    // file does not matter.
    if (const auto* n = t->get("pulse_ms")) {
        relay.pulse_ms = get_integer(*n, "pulse_ms of " + which, orvane::commands::pulse_range.min,
                                     orvane::commands::pulse_range.max);
    }
    if (const auto* n = t->get("kind")) {
        const std::string kind = get_string(*n, "kind of " + which);
        // The table pairs each RelayKind with its word. The search runs over the words, and the
        // enum value is then taken from the entry found.
        const auto* known = std::find_if(std::begin(relay_kind_words), std::end(relay_kind_words),
                                         [&kind](const auto& w) { return w.second == kind; });
        if (known == std::end(relay_kind_words)) {
            refuse(*n, "kind of " + which + " must be \"switch\" or \"momentary\"");
        }
        relay.kind = known->first;
        if (relay.kind == RelayKind::momentary && !relay.pulse_ms) {
            refuse(*n, "a momentary " + which + " is pressed for its pulse_ms: give it one, like pulse_ms = 500");
        }
    }
}

CardConfig read_card(const toml::key& name, const toml::node& n) {
    check_name(name, "card");
    const std::string where = " in [cards." + std::string(name.str()) + "]";
    const auto& t = get_table(n, "[cards." + std::string(name.str()) + "]");
    known_keys(t, {"port", "address", "relays", "interlocks", "interlock_wait_ms", "max_on_ms"}, where);
    CardConfig c;
    c.name = name.str();
    // Both keys are fetched before either is read, so that one message covers a card that lacks
    // one or both.
    const auto* port = t.get("port");
    const auto* address = t.get("address");
    if (port == nullptr || address == nullptr) {
        refuse(t, "[cards." + c.name + "] needs a port and an address");
    }
    c.port = get_string(*port, "port");
    // One byte's range, the same 0 to 255 that the example programs accept for an address.
    c.address = static_cast<int>(get_integer(*address, "address", 0, 255));

    if (const auto* relays = t.get("relays")) {
        // Maps each name to the relay that took it first, so the message for a duplicate can give
        // both numbers.
        std::map<std::string, int> seen;
        for (auto&& [k, v] : get_table(*relays, "relays")) {
            const int r = relay_key(k, "relays");
            // Relays count from 1 in the file and from 0 in the array. The reference lets
            // read_relay fill the card's own entry in place.
            RelaySettings& relay = c.relays[static_cast<std::size_t>(r - 1)];
            read_relay(v, r, relay);
            // Unnamed relays are left out of the uniqueness check; otherwise two of them would
            // clash over the empty name.
            if (relay.name.empty()) {
                continue;
            }
            // When the name is already there, emplace inserts nothing and returns the existing
            // entry, so at->second is the earlier relay.
            if (const auto [at, fresh] = seen.emplace(relay.name, r); !fresh) {
                refuse(v, "card " + c.name + ": relays " + std::to_string(at->second) + " and " + std::to_string(r) +
                              " are both named \"" + relay.name +
                              "\"; a name picks one relay, so relay names must be unique on a card");
            }
        }
    }
    if (const auto* groups = t.get("interlocks")) {
        const auto* arr = groups->as_array();
        if (arr == nullptr) {
            refuse(*groups, "interlocks must be a list of lists of relays, like [[5, 6]]");
        }
        // One set for all groups of the card: a relay may stand in one group only, and only once.
        // [[5, 6], [6, 7]] is refused at the second 6, and [[5, 5]] at the second 5.
        std::set<int> used;
        for (const auto& g : *arr) {
            const auto* group = g.as_array();
            // A group of one would exclude nothing. An entry that is not a list, as in interlocks
            // = [5, 6] without the inner brackets, is refused here as well.
            if (group == nullptr || group->size() < 2) {
                refuse(g, "each interlock group is a list of two or more relays, like [5, 6]");
            }
            std::vector<int> relays;
            for (const auto& r : *group) {
                const int relay = static_cast<int>(get_integer(
                    r, "an interlocked relay", orvane::commands::relay_range.min, orvane::commands::relay_range.max));
                if (!used.insert(relay).second) {
                    refuse(r, "relay " + std::to_string(relay) + " is in more than one interlock group, or twice");
                }
                relays.push_back(relay);
            }
            c.interlocks.push_back(std::move(relays));
        }
    }
    if (const auto* wait = t.get("interlock_wait_ms")) {
        c.interlock_wait_ms = static_cast<int>(get_integer(*wait, "interlock_wait_ms", 0, 60000));
    }
    if (const auto* max_on = t.get("max_on_ms")) {
        for (auto&& [k, v] : get_table(*max_on, "max_on_ms")) {
            const int r = relay_key(k, "max_on_ms");
            // Goes into the same settings entry that the relays table fills, yet works for a relay
            // that has no entry there. The longest time is a week, 604,800,000 ms.
            c.relays[static_cast<std::size_t>(r - 1)].max_on_ms =
                get_integer(v, "max_on_ms of relay " + std::to_string(r), 1, 7LL * 24 * 3600 * 1000);
        }
    }
    return c;
}

// A topic the gateway publishes under: levels joined by '/', none empty,
// no wildcards.
std::string get_topic(const toml::node& n, const std::string& what) {
    std::string s = get_string(n, what);
    // The tests for '/' at either end and for "//" together rule out empty levels. `front` and
    // `back` need a string that is not empty, so that test comes first.
    const bool ok = !s.empty() && s.front() != '/' && s.back() != '/' && s.find("//") == std::string::npos &&
                    s.find_first_of(std::string("+#\0", 3)) == std::string::npos;
    if (!ok) {
        refuse(n, what + " must be a topic like \"orvane/lab\": no empty levels, no '/' at either end, no + or #");
    }
    return s;
}

MqttConfig read_mqtt(const toml::node& n, const std::string& gateway_name) {
    const auto& t = get_table(n, "[mqtt]");
    known_keys(t, {"host", "port", "client_id", "base_topic", "username", "password_file", "ca_file", "discovery",
                   "discovery_prefix"},
               " in [mqtt]");
    MqttConfig m;
    // Defaults made from the gateway's name, so that gateways with different names can share a
    // broker. read_config has therefore read the name before it calls this.
    m.client_id = "orvaned-" + gateway_name;
    m.base_topic = "orvane/" + gateway_name;
    const auto non_empty = [](const toml::node& v, const std::string& what) {
        std::string s = get_string(v, what);
        if (s.empty()) {
            refuse(v, what + " must not be empty");
        }
        return s;
    };
    if (const auto* v = t.get("host")) {
        m.host = non_empty(*v, "host");
    }
    if (const auto* v = t.get("ca_file")) {
        m.ca_file = non_empty(*v, "ca_file");
        // 8883 is the standard port for MQTT over TLS. It is set before the port key is read, so a
        // port given in the file still wins.
        m.port = 8883;
    }
    if (const auto* v = t.get("port")) {
        m.port = static_cast<std::uint16_t>(get_integer(*v, "port", 1, 65535));
    }
    if (const auto* v = t.get("client_id")) {
        m.client_id = non_empty(*v, "client_id");
    }
    if (const auto* v = t.get("base_topic")) {
        m.base_topic = get_topic(*v, "base_topic");
    } else if (m.base_topic.find_first_of("+#") != std::string::npos) {
        // Only a base topic made from the gateway's name gets here; one set in the file has been
        // through get_topic. The refusal points at the table, since there is no base_topic line to
        // show.
        refuse(t, "the gateway's name does not make a topic (it has + or #): set base_topic");
    }
    if (const auto* v = t.get("username")) {
        m.username = non_empty(*v, "username");
    }
    if (const auto* v = t.get("password_file")) {
        m.password_file = non_empty(*v, "password_file");
        // Relies on username having been read just above; moving this block up would refuse valid
        // files.
        if (!m.username) {
            refuse(*v, "password_file needs a username: the broker takes a password only with one");
        }
    }
    if (const auto* v = t.get("discovery")) {
        m.discovery = get_bool(*v, "discovery");
    }
    if (const auto* v = t.get("discovery_prefix")) {
        m.discovery_prefix = get_topic(*v, "discovery_prefix");
    }
    return m;
}

double get_number(const toml::node& n, const std::string& what, double lo, double hi) {
    const auto v = n.value<double>();  // an integer is read as a number too
    // Written as a negated "inside the range" so that NaN is refused too: TOML allows nan, and
    // each comparison with it is false. Testing `*v < lo || *v > hi` would let it through.
    if (!v || !(*v >= lo && *v <= hi)) {
        refuse(n, what + " must be a number from " + std::to_string(static_cast<int>(lo)) + " to " +
                      std::to_string(static_cast<int>(hi)));
    }
    return *v;
}

SiteConfig read_site(const toml::node& n) {
    const auto& t = get_table(n, "[site]");
    known_keys(t, {"latitude", "longitude", "timezone"}, " in [site]");
    SiteConfig site;
    if (const auto* v = t.get("latitude")) {
        site.latitude = get_number(*v, "latitude", -90, 90);
    }
    if (const auto* v = t.get("longitude")) {
        site.longitude = get_number(*v, "longitude", -180, 180);
    }
    // One coordinate alone fixes no place. Thanks to this check, get_time_of_day needs to test
    // only latitude before it accepts sunrise or sunset.
    if (site.latitude.has_value() != site.longitude.has_value()) {
        refuse(t, "[site] needs both latitude and longitude, or neither");
    }
    if (const auto* v = t.get("timezone")) {
        site.timezone = get_string(*v, "timezone");
        // locate_zone throws for a name it does not know. Only that outcome matters here; the zone
        // itself is looked up again where it is used.
        try {
            (void)date::locate_zone(site.timezone);
        } catch (const std::exception&) {
            refuse(*v, "timezone \"" + site.timezone +
                           "\" is not in the system's time zone database: give a name like \"Europe/Amsterdam\" "
                           "(see /usr/share/zoneinfo), or leave it out for the system's own");
        }
    }
    return site;
}

// "HH:MM" or "HH:MM:SS" as a duration since midnight, or nothing.
std::optional<std::chrono::seconds> clock_time(std::string_view text) {
    const auto colons = std::count(text.begin(), text.end(), ':');
    // Eight characters are the length of "HH:MM:SS". The count of colons also picks the format
    // below.
    if (colons < 1 || colons > 2 || text.size() > 8) {
        return std::nullopt;
    }
    std::istringstream in{std::string(text)};
    std::tm tm{};
    in >> std::get_time(&tm, colons == 2 ? "%H:%M:%S" : "%H:%M");
    // get_time stops once its format is satisfied, so the peek is what refuses a tail, as in
    // "06:30x". %S accepts 60 for a leap second, which is no time of day here; hours and minutes
    // out of range already make the stream fail.
    if (in.fail() || in.peek() != std::char_traits<char>::eof() || tm.tm_sec > 59) {
        return std::nullopt;
    }
    // "23:30" gives 23 * 3600 + 30 * 60 = 84600 seconds.
    return std::chrono::hours{tm.tm_hour} + std::chrono::minutes{tm.tm_min} + std::chrono::seconds{tm.tm_sec};
}

TimeOfDay get_time_of_day(const toml::node& n, const std::string& what, const SiteConfig& site) {
    const std::string s = get_string(n, what);
    // Ends in refuse and so does not return, which is why the optionals below are read without a
    // further test.
    const auto wrong = [&] {
        refuse(n, what + " \"" + s +
                      "\" is not a time: write HH:MM or HH:MM:SS in local time, or sunrise or sunset with an "
                      "optional offset like \"sunset-00:15\" or \"sunrise+01:00\"");
    };
    TimeOfDay t;
    for (const auto& [word, anchor] : {std::pair{std::string_view("sunrise"), TimeAnchor::sunrise},
                                       std::pair{std::string_view("sunset"), TimeAnchor::sunset}}) {
        // Matches the word at the start of the text only. If neither word fits, the loop ends and
        // the text is read as clock time.
        if (s.rfind(word, 0) != 0) {
            continue;
        }
        // Sun times are worked out from the place. The site passed in must already be complete, so
        // read_config reads [site] before the schedules.
        if (!site.latitude) {
            std::string reason = what;
            reason += " \"" + s + "\" needs the site's place: add [site] with latitude and longitude";
            refuse(n, std::move(reason));
        }
        t.anchor = anchor;
        const std::string_view rest = std::string_view(s).substr(word.size());
        if (rest.empty()) {
            return t;
        }
        // The sign is cut off before clock_time sees the rest, since that reads times since
        // midnight only. "sunset 00:15" has no sign and is refused.
        const auto offset = rest.size() > 1 && (rest[0] == '+' || rest[0] == '-') ? clock_time(rest.substr(1))
                                                                                   : std::nullopt;
        if (!offset) {
            wrong();
        }
        // With an anchor, seconds is an offset that may be negative: "sunset-00:15" becomes -900.
        // For clock time it counts from midnight.
        t.seconds = static_cast<std::int32_t>(rest[0] == '-' ? -offset->count() : offset->count());
        return t;
    }
    const auto at = clock_time(s);
    if (!at) {
        wrong();
    }
    t.seconds = static_cast<std::int32_t>(at->count());
    return t;
}

// "mon-fri", "mon,wed,fri", "sat-sun", "fri-mon": the days' bits.
std::uint8_t get_days(const toml::node& n) {
    const std::string s = get_string(n, "days");
    const auto wrong = [&] {
        refuse(n, "days \"" + s +
                      "\" must be days and ranges of days joined by commas, like \"mon-fri\", \"mon,wed,fri\" "
                      "or \"sat-sun\"; the days are sun, mon, tue, wed, thu, fri, sat");
    };
    const auto day = [&](std::string_view word) {
        // The position of the word in weekday_words is the number of its bit. An empty word, from
        // "mon,,fri" or an empty string, is not found and is refused.
        const auto* at = std::find(std::begin(weekday_words), std::end(weekday_words), word);
        if (at == std::end(weekday_words)) {
            wrong();
        }
        return static_cast<int>(at - std::begin(weekday_words));
    };
    std::uint8_t days = 0;
    std::string_view rest = s;
    while (true) {
        const auto comma = rest.find(',');
        // With no comma left, comma is npos and substr takes the whole rest, so the last part
        // needs no case of its own.
        std::string_view part = rest.substr(0, comma);
        // Spaces are dropped around a part but not around its dash: "mon, wed" is accepted, "mon -
        // fri" is refused because "mon " is not a day.
        while (!part.empty() && part.front() == ' ') {
            part.remove_prefix(1);
        }
        while (!part.empty() && part.back() == ' ') {
            part.remove_suffix(1);
        }
        const auto dash = part.find('-');
        const int first = day(part.substr(0, dash));
        const int last = dash == std::string_view::npos ? first : day(part.substr(dash + 1));
        // Ends on reaching `last`, not on a comparison of size, so that a range can run backwards
        // through the week: "fri-mon" sets bits 5, 6, 0 and 1, which is 0x63. A single day has
        // first equal to last and goes round once.
        for (int d = first;; d = (d + 1) % 7) {  // a range may wrap past Saturday
            // Bits are or-ed in, so a day named twice, as in "mon-fri,wed", does no harm.
            days = static_cast<std::uint8_t>(days | (1U << d));
            if (d == last) {
                break;
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return days;
}

// "card/relay", the relay by number or by its name on that card.
RelayTarget get_relay_target(const toml::node& n, std::string_view text, const std::vector<CardConfig>& cards) {
    const auto slash = text.rfind('/');
    const std::string card_name(text.substr(0, slash == std::string_view::npos ? 0 : slash));
    // Refuses text without a slash, without a card before it ("/1") and without a relay after it
    // ("lights/").
    if (slash == std::string_view::npos || card_name.empty() || slash + 1 == text.size()) {
        refuse(n, "\"" + std::string(text) + "\" is not a relay: write card/relay, like \"lights/1\" or \"lights/porch\"");
    }
    const auto card = std::find_if(cards.begin(), cards.end(), [&](const CardConfig& c) { return c.name == card_name; });
    if (card == cards.end()) {
        refuse(n, "\"" + std::string(text) + "\": no card named \"" + card_name + "\"");
    }
    const std::string_view relay = text.substr(slash + 1);
    RelayTarget target{card_name, 0};
    // Tried as a number first, then as a name. The two cannot be confused, because read_relay
    // refuses names that read as numbers. "lights/9" is no relay number, so it is looked up as a
    // name, not found, and refused below.
    if (const auto number = orvane::commands::whole_number(relay, orvane::commands::relay_range.min,
                                                           orvane::commands::relay_range.max)) {
        target.relay = static_cast<int>(*number);
    } else {
        target.relay = card->relay_named(relay);
    }
    // 0 is what relay_named gives for no match; real relays start at 1.
    if (target.relay == 0) {
        refuse(n, "\"" + std::string(text) + "\": card " + card_name + " has no relay \"" + std::string(relay) +
                      "\"; relays are " + orvane::commands::range_text(orvane::commands::Kind::relay) +
                      " or their names");
    }
    return target;
}

SceneConfig read_scene(const toml::key& name, const toml::node& n, const std::vector<CardConfig>& cards) {
    check_name(name, "scene");
    SceneConfig scene;
    scene.name = name.str();
    const std::string where = "[scenes." + scene.name + "]";
    const auto& t = get_table(n, where);
    known_keys(t, {"relays"}, " in " + where);
    const auto* relays = t.get("relays");
    // get_table also proves that relays is a table, which the as_table() below depends on. An
    // empty scene would do nothing and is refused.
    if (relays == nullptr || get_table(*relays, "relays of " + where).empty()) {
        refuse(t, where + " needs relays, like relays = { \"lights/1\" = \"on\", \"awning/2\" = \"off\" }");
    }
    // File order is kept in scene.relays, where the sorted order of the TOML table would lose it.
    for (const Entry& e : in_file_order(*relays->as_table())) {
        SceneConfig::Setting setting{get_relay_target(*e.node, e.key->str(), cards), false};
        const std::string state = get_string(*e.node, "the state of " + std::string(e.key->str()));
        if (state != "on" && state != "off") {
            refuse(*e.node, "scene " + scene.name + ": " + std::string(e.key->str()) + " must be \"on\" or \"off\"");
        }
        setting.on = state == "on";
        // Compared after the names are resolved, so "lights/1" and "lights/porch" clash when porch
        // is relay 1, although the keys differ as text.
        const auto twice = std::find_if(scene.relays.begin(), scene.relays.end(),
                                        [&](const SceneConfig::Setting& s) { return s.target == setting.target; });
        if (twice != scene.relays.end()) {
            refuse(*e.node, "scene " + scene.name + " names relay " + std::to_string(setting.target.relay) +
                                " of card " + setting.target.card + " twice");
        }
        scene.relays.push_back(std::move(setting));
    }
    return scene;
}

// Needs the cards, scenes and site of `c` to be filled in already; it looks up the schedule's
// targets there and refuses those it does not find.
ScheduleConfig read_schedule(const toml::key& name, const toml::node& n, const Config& c) {
    check_name(name, "schedule");
    ScheduleConfig s;
    s.name = name.str();
    const std::string where = "[schedules." + s.name + "]";
    const auto& t = get_table(n, where);
    known_keys(t, {"relay", "scene", "off_scene", "on", "off", "at", "action", "pulse_ms", "days", "random_s",
                   "grace_s", "enabled"},
               " in " + where);
    const auto scene_of = [&](const toml::node& v, const std::string& what) {
        std::string scene = get_string(v, what);
        // Stores the scene's name and only checks that it exists, so the schedule holds no pointer
        // into the config.
        if (c.scene_named(scene) == nullptr) {
            refuse(v, what + ": no scene named \"" + scene + "\"; scenes are [scenes.NAME] tables");
        }
        return scene;
    };
    const auto* relay = t.get("relay");
    const auto* scene = t.get("scene");
    // True when both are missing or both are given: exactly one target is required. The same form
    // of test is used for action and pulse_ms further down.
    if ((relay == nullptr) == (scene == nullptr)) {
        refuse(t, where + " needs a relay (like relay = \"lights/1\") or a scene (scene = \"evening\"), not both");
    }
    if (relay != nullptr) {
        s.relay = get_relay_target(*relay, get_string(*relay, "relay"), c.cards);
    } else {
        s.scene = scene_of(*scene, "scene");
    }
    const auto* on = t.get("on");
    const auto* off = t.get("off");
    const auto* at = t.get("at");
    // `at` decides the kind, and later checks depend on s.kind. Without it, on and off are both
    // required and the kind stays as ScheduleConfig has it by default.
    if (at != nullptr) {
        s.kind = ScheduleKind::point;
        if (on != nullptr || off != nullptr) {
            refuse(t, where + " has at and on/off: a schedule is a point (at) or an interval (on and off)");
        }
        s.at = get_time_of_day(*at, "at", c.site);
    } else {
        if (on == nullptr || off == nullptr) {
            refuse(t, where + " needs on and off (an interval) or at (a point in time)");
        }
        s.on = get_time_of_day(*on, "on", c.site);
        s.off = get_time_of_day(*off, "off", c.site);
        // Compares the times as written, anchor and seconds. An `on` later than `off`, such as
        // 23:30 to 06:00, is let through. Whether a sun time meets a clock time on some day cannot
        // be known here.
        if (s.on == s.off) {
            refuse(*off, where + ": on and off are the same time, so the interval is empty");
        }
    }
    const auto* action = t.get("action");
    const auto* pulse = t.get("pulse_ms");
    if (s.kind == ScheduleKind::point && s.relay) {
        if ((action == nullptr) == (pulse == nullptr)) {
            refuse(t, where + " needs action = \"on\", \"off\" or \"toggle\", or pulse_ms: what to do at its time");
        }
        if (pulse != nullptr) {
            s.action = ScheduleAction::pulse;
            s.pulse_ms = get_integer(*pulse, "pulse_ms", orvane::commands::pulse_range.min,
                                     orvane::commands::pulse_range.max);
        } else {
            const std::string word = get_string(*action, "action");
            // Pulse is left out of the search on purpose: it needs a length, which the word alone
            // does not give, so it is chosen by pulse_ms instead.
            const auto* known = std::find_if(std::begin(schedule_action_words), std::end(schedule_action_words),
                                             [&](const auto& w) { return w.second == word && w.first != ScheduleAction::pulse; });
            if (known == std::end(schedule_action_words)) {
                refuse(*action, "action must be \"on\", \"off\" or \"toggle\" (for a pulse, give pulse_ms)");
            }
            s.action = known->first;
        }
    } else if (action != nullptr || pulse != nullptr) {
        refuse(action != nullptr ? *action : *pulse,
               s.kind == ScheduleKind::interval
                   ? where + ": an interval switches on at on and off at off; action and pulse_ms are for points (at)"
                   : where + ": a scene's point applies the scene; action and pulse_ms are for a relay");
    }
    if (const auto* v = t.get("off_scene")) {
        // s.scene is empty when the schedule drives a relay, so this covers both wrong uses: a
        // point, and an interval of a relay.
        if (s.kind != ScheduleKind::interval || s.scene.empty()) {
            refuse(*v, where + ": off_scene is for an interval of a scene (scene, on and off)");
        }
        s.off_scene = scene_of(*v, "off_scene");
    }
    if (const auto* v = t.get("days")) {
        s.days = get_days(*v);
    }
    if (const auto* v = t.get("random_s")) {
        // At most an hour; the grace below goes up to a day.
        s.random_s = static_cast<std::int32_t>(get_integer(*v, "random_s", 0, 3600));
    }
    if (const auto* v = t.get("grace_s")) {
        if (s.kind != ScheduleKind::point) {
            refuse(*v, where + ": grace_s is for points (at); an interval applies its state whenever it starts");
        }
        s.grace_s = static_cast<std::int32_t>(get_integer(*v, "grace_s", 0, 86400));
    }
    if (const auto* v = t.get("enabled")) {
        s.enabled = get_bool(*v, "enabled");
    }
    return s;
}

// Reads the whole tree. Keys that are absent leave the defaults of Config in place.
Config read_config(const toml::table& root) {
    known_keys(root, {"name", "listen", "state", "tokens", "retention", "max_connections", "max_connections_per_client",
                      "header_timeout_ms", "body_timeout_ms", "idle_timeout_ms", "origins", "hosts", "public_url",
                      "ports", "cards", "mqtt", "site", "scenes", "schedules"},
               "");
    Config c;
    if (const auto* n = root.get("name")) {
        c.name = get_string(*n, "name");
    }
    if (const auto* n = root.get("listen")) {
        read_listen(*n, c);
    }
    if (const auto* n = root.get("state")) {
        c.state = get_string(*n, "state");
        if (c.state.empty()) {
            refuse(*n, "state must name a file");
        }
    }
    if (const auto* n = root.get("tokens")) {
        c.tokens = get_string(*n, "tokens");
        if (c.tokens->empty()) {
            refuse(*n, "tokens must name a file");
        }
    }
    if (const auto* n = root.get("retention")) {
        c.retention = static_cast<std::size_t>(get_integer(*n, "retention", 100, 100000000));
    }
    if (const auto* n = root.get("max_connections")) {
        c.max_connections = static_cast<std::size_t>(get_integer(*n, "max_connections", 1, 100000));
    }
    if (const auto* n = root.get("max_connections_per_client")) {
        // The upper bound is the total just read, so max_connections has to be handled first.
        c.max_connections_per_client = static_cast<std::size_t>(get_integer(
            *n, "max_connections_per_client", 1, static_cast<std::int64_t>(c.max_connections)));
    } else {
        // The default may exceed a total that the file sets low. It is then lowered without a
        // word, whereas a number written in the file that is too high is refused.
        c.max_connections_per_client = std::min(c.max_connections_per_client, c.max_connections);
    }
    // Pairs each key with the field it fills, so the three timeouts share one range, from 100 ms
    // to an hour.
    for (const auto& [key, field] : {std::pair{"header_timeout_ms", &c.header_timeout_ms},
                                     std::pair{"body_timeout_ms", &c.body_timeout_ms},
                                     std::pair{"idle_timeout_ms", &c.idle_timeout_ms}}) {
        if (const auto* n = root.get(key)) {
            *field = static_cast<int>(get_integer(*n, key, 100, 3600000));
        }
    }
    if (const auto* n = root.get("origins")) {
        const auto* list = n->as_array();
        if (list == nullptr) {
            refuse(*n, "origins must be a list of web origins, like [\"https://home.example:8123\"]");
        }
        for (const auto& o : *list) {
            c.origins.push_back(get_origin(o));
        }
    }
    if (const auto* n = root.get("hosts")) {
        constexpr std::string_view like = "hosts must be a list of names as in the gateway's address, without "
                                          "scheme or port, like [\"gw.lan\", \"192.168.1.5\", \"[fd00::5]\"]";
        const auto* list = n->as_array();
        if (list == nullptr) {
            refuse(*n, std::string(like));
        }
        // Creates the list even if the file's own is empty, so that hosts = [] stays distinct from
        // no hosts key at all.
        c.hosts.emplace();
        for (const auto& h : *list) {
            c.hosts->push_back(get_string(h, "each of hosts"));
            // Checked after it is stored, which is harmless, since a refusal throws the whole
            // Config away.
            if (!is_host_name(c.hosts->back())) {
                refuse(h, "\"" + c.hosts->back() + "\": " + std::string(like));
            }
        }
    }
    if (const auto* n = root.get("public_url")) {
        c.public_url = get_public_url(*n);
    }
    if (!c.tokens && !is_loopback(c.listen_host)) {
        refuse(*root.get("listen"), "without a tokens file the gateway listens on a loopback address only");
    }

    const auto* ports = root.get("ports");
    if (ports == nullptr || get_table(*ports, "[ports]").empty()) {
        throw Refused{0, "no ports: add at least one [ports.NAME] with a path"};
    }
    for (const Entry& e : in_file_order(*ports->as_table())) {
        const toml::key& k = *e.key;
        const toml::node& v = *e.node;
        PortConfig port = read_port(k, v);
        // Compared with the ports stored so far and added only afterwards; the other way round, a
        // port would clash with itself.
        check_own_device(v, port, c.ports);
        c.ports.push_back(std::move(port));
    }

    if (const auto* cards = root.get("cards")) {
        // Keyed by port and address together: two cards may both have address 1 as long as they
        // are on different ports.
        std::set<std::pair<std::string, int>> addresses;
        for (const Entry& e : in_file_order(get_table(*cards, "[cards]"))) {
            const toml::key& k = *e.key;
            const toml::node& v = *e.node;
            CardConfig card = read_card(k, v);
            const auto known = std::find_if(c.ports.begin(), c.ports.end(),
                                            [&](const PortConfig& p) { return p.name == card.port; });
            if (known == c.ports.end()) {
                // Both dereferences rest on read_card, which has already refused an entry that is
                // not a table or has no port.
                refuse(*v.as_table()->get("port"), "card " + card.name + ": no port named \"" + card.port + "\"");
            }
            if (!addresses.insert({card.port, card.address}).second) {
                refuse(v, "card " + card.name + ": another card on port " + card.port + " has address " +
                              std::to_string(card.address));
            }
            c.cards.push_back(std::move(card));
        }
    }
    if (const auto* n = root.get("mqtt")) {
        c.mqtt = read_mqtt(*n, c.name);
    }
    if (const auto* n = root.get("site")) {
        c.site = read_site(*n);
    }
    // Comes after the cards, since a scene's relays are resolved against them, and before the
    // schedules, which name scenes.
    if (const auto* n = root.get("scenes")) {
        for (const Entry& e : in_file_order(get_table(*n, "[scenes]"))) {
            c.scenes.push_back(read_scene(*e.key, *e.node, c.cards));
        }
    }
    if (const auto* n = root.get("schedules")) {
        for (const Entry& e : in_file_order(get_table(*n, "[schedules]"))) {
            c.schedules.push_back(read_schedule(*e.key, *e.node, c));
        }
    }
    return c;
}

}  // namespace

// Gives the relay's number, counted from 1, or 0 for none. The test for an empty name keeps an
// empty `wanted` from matching the first unnamed relay.
int CardConfig::relay_named(std::string_view wanted) const {
    const auto it = std::find_if(relays.begin(), relays.end(),
                                 [wanted](const RelaySettings& r) { return !r.name.empty() && r.name == wanted; });
    return it == relays.end() ? 0 : static_cast<int>(it - relays.begin()) + 1;
}

// The pointer leads into `scenes`, so it is valid only until that vector changes or goes away.
// Null when there is no such scene.
const SceneConfig* Config::scene_named(std::string_view wanted) const {
    const auto it = std::find_if(scenes.begin(), scenes.end(), [wanted](const SceneConfig& s) { return s.name == wanted; });
    return it == scenes.end() ? nullptr : &*it;
}

const ScheduleConfig* Config::schedule_named(std::string_view wanted) const {
    const auto it = std::find_if(schedules.begin(), schedules.end(),
                                 [wanted](const ScheduleConfig& s) { return s.name == wanted; });
    return it == schedules.end() ? nullptr : &*it;
}

// The reverse of get_time_of_day: clock 84600 gives "23:30", and sunset with -900 gives
// "sunset-00:15". Seconds are shown only when they are not zero.
std::string time_of_day_text(const TimeOfDay& t) {
    const auto clock = [](std::int32_t seconds) {
        char text[16];
        const int h = seconds / 3600;
        const int m = seconds / 60 % 60;
        const int s = seconds % 60;
        const int length = s == 0 ? std::snprintf(text, sizeof text, "%02d:%02d", h, m)
                                  : std::snprintf(text, sizeof text, "%02d:%02d:%02d", h, m, s);
        // snprintf returns a negative number on failure. The max turns that into an empty string,
        // where the cast alone would make it a huge length.
        return std::string(text, static_cast<std::size_t>(std::max(length, 0)));
    };
    if (t.anchor == TimeAnchor::clock) {
        return clock(t.seconds);
    }
    std::string out = t.anchor == TimeAnchor::sunrise ? "sunrise" : "sunset";
    if (t.seconds != 0) {
        // The sign is written separately and the lambda gets the absolute value, because / and %
        // on a negative number would put minus signs inside the digits.
        out += (t.seconds < 0 ? "-" : "+") + clock(t.seconds < 0 ? -t.seconds : t.seconds);
    }
    return out;
}

std::string days_text(std::uint8_t days) {
    // The mask ignores the eighth bit, which stands for no day.
    if ((days & 0x7f) == 0x7f) {
        return "every day";
    }
    // Runs of three or more days, Monday first, as ranges.
    std::string out;
    // Days run from 1 to 7 here so that Sunday, bit 0, comes last: 7 % 7 is 0.
    const auto bit = [days](int d) { return (days >> (d % 7) & 1U) != 0; };
    for (int d = 1; d <= 7;) {
        if (!bit(d)) {
            ++d;
            continue;
        }
        int last = d;
        while (last + 1 <= 7 && bit(last + 1)) {
            ++last;
        }
        if (!out.empty()) {
            out += ',';
        }
        out += weekday_words[d % 7];
        // Three days or more make a range, two are listed: 0x3e gives "mon-fri", 0x41 gives
        // "sat,sun". Runs do not wrap past Sunday, so 0x63 (fri-mon) comes out as "mon,fri-sun",
        // which get_days reads back as the same bits. No days at all give an empty string.
        if (last - d >= 2) {
            out += '-' + std::string(weekday_words[last % 7]);
        } else if (last > d) {
            out += ',' + std::string(weekday_words[last % 7]);
        }
        d = last + 1;
    }
    return out;
}

std::variant<Config, ConfigError> parse_config(std::string_view text, const std::string& path) {
    try {
        // The parsed tree is a temporary that lives until read_config returns. The nodes and keys
        // used inside stay valid that long, and Config keeps copies of what it needs.
        return read_config(toml::parse(text, path));
    } catch (const toml::parse_error& e) {
        return ConfigError{path, static_cast<int>(e.source().begin.line), std::string(e.description())};
    } catch (const Refused& r) {
        return ConfigError{path, r.line, r.reason};
    }
}

// `path` is also handed to parse_config, so that errors found in the text name the file they came
// from.
std::variant<Config, ConfigError> load_config(const std::string& path) {
    const FileText file = read_file_text(path);
    if (file.error) {
        return ConfigError{path, 0, "cannot read the file: " + file.error.message()};
    }
    return parse_config(file.text, path);
}

}  // namespace orvaned
