/*
 * Turns the program's arguments, or the words of one batch line, into a CommandLine that says what
 * to do and holds the requests to send. A Reader builds a CLI11 parser from the command table; its
 * validators check each word, and its callbacks turn the words into requests once the line has
 * been parsed. After that, parse() looks at leftover words, then at options that exclude each
 * other, then at the chosen subcommand, and records the action and exit status in the result. The
 * same parser, built but not run, is what the completion scripts and the man page are written
 * from.
 */
#include "command_line.hpp"

#include "docs.hpp"
#include "help_format.hpp"
#include "monitor_help.hpp"
#include "names.hpp"
#include "nearest.hpp"
#include "printable.hpp"
#include "relay_list.hpp"
#include "value_list.hpp"

#include <orvane.hpp>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>

namespace orvane::cli {
namespace {

using commands::Argument;
using commands::Command;

// A gateway's card named in place of its address: what the gateway allows
// in a name, starting with a letter, '_' or '.', so that a word starting
// with a digit or a sign is always read as a number.
bool is_card_name(std::string_view text) {
    // The order of the tests counts: text[0] is read only once is_name has accepted the text.
    // "7lamp" and "-3" are no names, so they go on to the number parser and get its error.
    return commands::is_name(text) && !(text[0] >= '0' && text[0] <= '9') && text[0] != '-';
}

// Whether argument `i` of `c` is the card the frame goes to, which may be
// named instead of addressed.
bool is_card(const Command& c, std::size_t i) {
    // address.value is an argument's index only when address.from says so, hence the test of the
    // source first.
    return c.address.from == commands::Byte::From::argument && static_cast<std::size_t>(c.address.value) == i;
}

// Checks an argument while CLI11 parses, so that bad input is refused with
// the argument's name before any port is opened.
CLI::Validator check(const Argument& a, bool card) {
    // To CLI11 an empty string from a validator means accepted, so a reader's error text can be
    // returned as it is. Relays come first because their reader also takes names; the copied
    // repeats flag decides whether a word may be a list.
    if (a.kind == commands::Kind::relay) {
        // cppcheck-suppress constParameter ; the signature CLI11 asks for
        return CLI::Validator([list = a.repeats](std::string& text) { return read_relays(text, list).error; }, "",
                              "");
    }
    if (card) {
        // A name passes here even without a gateway: --server may still come later on the line.
        // needs_server() refuses the name after parsing if no server was given.
        return CLI::Validator(
            // cppcheck-suppress constParameter ; the signature CLI11 asks for
            [kind = a.kind](std::string& text) {
                return is_card_name(text) ? std::string() : commands::parse_argument(kind, text).error;
            },
            "", "");
    }
    // One word of a repeating argument may stand for several values, so it is checked as a list
    // here and expanded by add_requests() later.
    if (a.repeats) {
        // cppcheck-suppress constParameter ; the signature CLI11 asks for
        return CLI::Validator([kind = a.kind](std::string& text) { return commands::parse_list(kind, text).error; },
                              "", "");
    }
    // cppcheck-suppress constParameter ; the signature CLI11 asks for
    return CLI::Validator([kind = a.kind](std::string& text) { return commands::parse_argument(kind, text).error; },
                          "", "");
}

// For messages: the word quoted, with anything that could act on a
// terminal escaped.
std::string shown(std::string_view word) {
    return commands::in_quotes(word, 64);
}

// --wait-port: seconds from 0 to an hour, a fraction allowed ("0.5").
CLI::Validator seconds() {
    // cppcheck-suppress constParameter ; the signature CLI11 asks for
    return CLI::Validator(
        [](std::string& text) {
            double value = -1;
            const char* end = text.data() + text.size();
            // The fixed format takes no exponent: of "1e3" only the 1 is read, and the rest then
            // makes the test below fail. from_chars ignores the locale, so the decimal sign is a
            // point everywhere.
            const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
            // stop != end refuses text after the number, such as the s of "5s". The range is a
            // negated test so that NaN, which from_chars can read and for which both comparisons
            // are false, is refused too.
            if (error != std::errc{} || stop != end || !(value >= 0 && value <= 3600)) {
                return shown(text) + " is not a number of seconds from 0 to 3600";
            }
            return std::string();
        },
        "", "");
}

// A repeating argument gets an s after its help text and the list notation, since each value
// becomes a command of its own; a single one gets only its range.
std::string argument_help(const Argument& a) {
    const std::string names = a.kind == commands::Kind::relay ? ", or relay names with --server" : "";
    if (a.repeats) {
        return std::string(a.help) + "s: " + commands::list_text(a.kind) + names + "; one command each";
    }
    // names serves only as a flag here: its text speaks of several names, so the single form has
    // its own wording.
    return std::string(a.help) + ", " + commands::range_text(a.kind) + (names.empty() ? "" : ", or its name with --server");
}

// The words CLI11 fills in for one command of the table.
struct Words {
    // Indexed by the argument's position in the command. The place of a repeating argument stays
    // empty, as its words go to many.
    std::array<std::string, commands::max_arguments> one;
    std::vector<std::string> many; // the repeating argument
};

// The requests that one command's words stand for: one for each value of
// a repeating argument, in order.
void add_requests(const Command& c, const Words& words, std::vector<Request>& out) {
    // A repeating argument must be the last one in its table entry. Only the last is tested, and
    // the words of an earlier one would be in many, while the loop below reads one.
    const std::size_t count = c.arguments.size();
    const bool repeating = count > 0 && c.arguments[count - 1].repeats;
    const std::size_t single = repeating ? count - 1 : count;
    // Filled once with the single arguments and then reused: each push_back copies it, so only the
    // repeating value differs between the requests. It points to c, so the table must outlive the
    // requests.
    Request r{&c, {}};
    for (std::size_t i = 0; i < single; ++i) {
        const std::string& word = words.one.at(i);
        // A named card leaves its place in values untouched; a card that is not empty is what
        // marks the request as one for a gateway.
        if (is_card(c, i) && is_card_name(word)) {
            r.card = word;
        } else if (c.arguments[i].kind == commands::Kind::relay) {
            // The word has passed check() before the callback runs, so errors are not looked at
            // again here. at(0) relies on that: an accepted single relay has one item.
            const RelayItem relay = read_relays(word, false).items.at(0);
            r.values.at(i) = relay.number;
            r.relay = relay.name;
        } else {
            r.values.at(i) = commands::parse_argument(c.arguments[i].kind, word).value;
        }
    }
    if (!repeating) {
        out.push_back(r);
        return;
    }
    // The values keep the order of the words and are not merged: with the words 4 and 1 the
    // request for 4 comes first, and a value given in two words is sent twice.
    for (const std::string& w : words.many) {
        if (c.arguments[single].kind == commands::Kind::relay) {
            for (const RelayItem& relay : read_relays(w, true).items) {
                // Number and name are both written for each item. As r is reused, a number after a
                // name would otherwise keep the earlier relay's name and be taken for a named one.
                r.values.at(single) = relay.number;
                r.relay = relay.name;
                out.push_back(r);
            }
            continue;
        }
        for (const int value : commands::parse_list(c.arguments[single].kind, w).values) {
            r.values.at(single) = value;
            out.push_back(r);
        }
    }
}

// A subcommand's footer: what it does, what the card does with it, and
// examples.
std::string footer_of(const Command& c) {
    std::string text = wrap(c.description);
    if (!c.notes.empty()) {
        text += "\n" + wrap(c.notes);
    }
    text += "\nExamples:\n";
    for (const std::string_view example : c.examples) {
        // An empty example is an unused place in the table and gets no line.
        if (!example.empty()) {
            text += "  orvane " + std::string(example) + "\n";
        }
    }
    return text;
}

// Without a filter get_subcommands() gives only the subcommands found on the command line. The
// filter that accepts everything gives all that were added, the hidden one included.
std::vector<const CLI::App*> all_subcommands(const CLI::App& app) {
    return app.get_subcommands([](const CLI::App*) { return true; });
}

// Null when no subcommand has exactly this name. Hidden subcommands are found as well, so help
// works for them too.
const CLI::App* find_subcommand(const CLI::App& app, const std::string& name) {
    const std::vector<const CLI::App*> subs = all_subcommands(app);
    const auto found =
        std::find_if(subs.begin(), subs.end(), [&](const CLI::App* sub) { return sub->get_name() == name; });
    return found == subs.end() ? nullptr : *found;
}

// Serves one parse, or one build for a document. CLI11's options and callbacks refer to result_,
// words_ and other members, so a Reader must not be moved or copied once built, and the result it
// is given must outlive it. build() may run only once, since CLI11 refuses a second option of the
// same name.
class Reader {
public:
    // `whole`: a whole command line; otherwise one batch line, with only
    // the table's commands and messages without the "orvane: " around them.
    Reader(CommandLine& result, std::ostream& out, std::ostream& err, std::span<const Command> table,
           bool whole = true)
        : result_(result), out_(out), err_(err), table_(table), whole_(whole) {}

    // Builds the parser, runs it and decides on the action. The outcome is left in result_,
    // refusals go to err_, and help and documents go to out_.
    void parse(int argc, const char* const* argv);
    // Has its options and subcommands only after build().
    [[nodiscard]] const CLI::App& app() const noexcept { return app_; }

    // Builds the subcommands and options without parsing anything.
    void build();

private:
    void add_tool_options();
    void add_table_commands();
    void add_other_commands();
    void add_monitor();
    void check_options();
    void check_leftovers();
    void show_help();
    std::vector<std::string> subcommand_names() const;
    std::string unknown_subcommand(const std::string& word) const;
    // The hint in the message points to the --help of the subcommand `about`, or to the tool's own
    // when it is null.
    void refuse(const std::string& message, const CLI::App* about = nullptr);

    // CLI11 writes option values straight into it, so some fields may be set even when the line is
    // refused in the end.
    CommandLine& result_;
    std::ostream& out_;
    std::ostream& err_;
    std::span<const Command> table_;
    bool whole_;
    CLI::App app_{"Drive Orvane relay cards over a serial line. The card never answers, so it has no status "
                  "command: orvane monitor shows what goes out, and orvane status what a gateway knows.",
                  "orvane"};
    // Learns through share() which of the tool's options go with each subcommand.
    std::shared_ptr<HelpFormat> format_ = std::make_shared<HelpFormat>();
    std::deque<Words> words_; // one for each table command; a deque keeps them in place
    std::vector<const CLI::Option*> tool_options_; // what applies to every command that sends
    const CLI::Option* port_option_ = nullptr;
    std::vector<const CLI::Option*> server_options_; // --server, --token-file
    // These stay null where the subcommand is not added: all of them for a batch line, and monitor
    // or ports in builds without them. parse() compares them with a chosen subcommand that is not
    // null, so a null one matches nothing.
    CLI::App* rearm_ = nullptr;
    CLI::App* status_ = nullptr;
    CLI::App* scene_ = nullptr;
    CLI::App* schedules_ = nullptr;
    CLI::App* batch_ = nullptr;
    CLI::App* monitor_ = nullptr;
    CLI::App* ports_ = nullptr;
    CLI::App* version_ = nullptr;
    CLI::App* help_ = nullptr;
    CLI::App* generate_ = nullptr;
    std::string help_topic_;
    std::string document_;
};

// Has to run before the subcommands are added, because they hand these options to
// format_->share().
void Reader::add_tool_options() {
    // CLI11 looks at the environment variable only when the option is not on the command line, so
    // a --port that is given wins.
    port_option_ = app_.add_option("-p,--port", result_.port, std::string("Serial port, such as ") + example_port)
                       ->envname("ORVANE_PORT")
                       ->type_name("PORT");
    // The order counts: add_other_commands() picks -v, -q and -n for scene by their position, so a
    // new option belongs after the first four.
    tool_options_ = {
        port_option_,
        app_.add_flag("-v,--verbose", result_.verbose, "Say each command and its bytes as it goes out"),
        app_.add_flag("-q,--quiet", result_.quiet, "Say only what failed, in one line: no hints, no lists"),
        app_.add_flag("-n,--dry-run", result_.dry_run, "Print the bytes each command would send; open no port"),
        app_.add_option("--wait-port", result_.wait_port,
                        "When another program holds the port, try again for up to SECONDS (0 to 3600)")
            ->type_name("SECONDS")
            ->check(seconds()),
    };
    // Kept in a list of their own besides being appended below, since status and schedules take
    // these two and no others.
    server_options_ = {
        app_.add_option("--server", result_.server,
                        "Send through the gateway orvaned at URL (http://HOST:PORT) instead of a port; "
                        "ADDRESS and RELAY may then be names")
            ->envname("ORVANE_SERVER")
            ->type_name("URL"),
        app_.add_option("--token-file", result_.token_file,
                        "With --server: the gateway's token, read from FILE (else ORVANE_TOKEN)")
            ->type_name("FILE"),
    };
    tool_options_.insert(tool_options_.end(), server_options_.begin(), server_options_.end());
}

// Gives each command of the table a subcommand, with one CLI11 option for each argument and a
// callback that makes the requests. A command added to the table thus needs no code here.
void Reader::add_table_commands() {
    for (const Command& c : table_) {
        CLI::App* sub = app_.add_subcommand(std::string(c.name), std::string(c.help));
        sub->footer(footer_of(c));
        format_->share(sub, tool_options_);
        // The options and the callback below hold references to this entry until parsing is over,
        // so it must stay at its address while more are added.
        Words& words = words_.emplace_back();
        for (std::size_t i = 0; i < c.arguments.size(); ++i) {
            const Argument& a = c.arguments[i];
            const std::string name(a.name);
            const std::string help = argument_help(a) + (is_card(c, i) ? ", or a card's name with --server" : "");
            // Bound to a vector, an option can take several words; bound to a string, it takes
            // one. A repeating argument leaves words.one alone.
            CLI::Option* option = a.repeats ? sub->add_option(name, words.many, help)
                                            : sub->add_option(name, words.one.at(i), help);
            // required() makes a missing argument a parse error, so add_requests() can count on a
            // word for each argument.
            option->required()->type_name("")->check(check(a, is_card(c, i)));
        }
        // CLI11 runs this after the whole line has been parsed and checked, so a line with a bad
        // argument adds no requests, not even for the values before it.
        sub->callback([&c, &words, &requests = result_.requests] { add_requests(c, words, requests); });
    }
}

void Reader::add_monitor() {
    MonitorOptions& options = result_.monitor;
    monitor_ = app_.add_subcommand("monitor", "Play the card: decode and show what arrives on a port");
    CLI::Option* virtual_flag =
        monitor_->add_flag("--virtual", options.virtual_card, "Create a pseudo-terminal for a host to open");
    // needs() makes CLI11 refuse --link without --virtual, so a link is not set for a real port.
    monitor_->add_option("--link", options.link, "With --virtual: a symlink to the pseudo-terminal")
        ->type_name("PATH")
        ->needs(virtual_flag);
    monitor_->add_flag("--json", options.json, "One JSON object per line");
    format_->share(monitor_, {port_option_});
    monitor_->footer(std::string(monitor_help));
}

void Reader::add_other_commands() {
    batch_ = app_.add_subcommand("batch", "Send commands read from standard input, one per line (also: orvane -)");
    batch_->footer(wrap("Each line is a subcommand with its arguments, in the words of the command line "
                        "(set 1 1-4); # starts a comment, and wait MS pauses for MS milliseconds (0 to 600000). "
                        "When standard input is not a terminal, every line is read and checked before the "
                        "port is opened, and a bad line stops the batch with its number before anything is "
                        "sent. From a terminal, each line goes out as it is entered.") +
                   "\nExamples:\n  printf 'set 1 all\\nwait 500\\nclear 1 all\\n' | orvane batch\n"
                   "  orvane --dry-run - < steps.txt\n");
    format_->share(batch_, tool_options_);

    // The monitor reads a POSIX terminal; orvane.exe only sends.
    if (ORVANE_TOOL_MONITOR != 0) {
        // A plain if rather than #if keeps the monitor's options compiled in builds that leave it
        // out; monitor_ is then null.
        add_monitor();
    }

    // A gateway's own: the card keeps no latch and tells nothing.
    rearm_ = app_.add_subcommand("rearm", "Re-arm a gateway's ports that an emergency stop latched (--server)");
    rearm_->footer(wrap("Through the gateway orvaned (--server URL): lifts the latch of --port's port, or of every "
                        "port of the gateway that is latched, and says each one it re-armed. Re-arm once it is "
                        "safe: the relays stay as the stop left them. Only a gateway latches, so there is nothing "
                        "to re-arm without --server.") +
                   "\nExamples:\n  orvane --server http://127.0.0.1:8425 rearm\n"
                   "  orvane --server http://127.0.0.1:8425 rearm --port bench\n");
    // For rearm --port picks one of the gateway's ports and no device is opened, so it takes
    // --port and the server's options but not those for sending.
    std::vector<const CLI::Option*> rearm_options{port_option_};
    rearm_options.insert(rearm_options.end(), server_options_.begin(), server_options_.end());
    format_->share(rearm_, rearm_options);
    status_ = app_.add_subcommand("status", "Show a gateway's ports and each card's relays (--server)");
    status_->add_flag("--json", result_.status_json, "The gateway's state as it answers GET /api/v1/state");
    status_->footer(wrap("Through the gateway orvaned (--server URL): each port (online, latched, commands in its "
                         "queue), then each card's relays with their names, states, since when and by whom. The "
                         "card never answers, so only a gateway, which keeps what it sent, knows the relays' "
                         "state.") +
                    "\nExamples:\n  orvane --server http://127.0.0.1:8425 status\n"
                    "  orvane --server http://127.0.0.1:8425 status --json\n");
    format_->share(status_, server_options_);
    scene_ = app_.add_subcommand("scene", "Apply one of a gateway's scenes (--server)");
    scene_->add_option("NAME", result_.scene, "The scene's name in the gateway's configuration")
        ->required()
        ->type_name("");
    scene_->footer(wrap("Through the gateway orvaned (--server URL): switches the scene's relays in one request, "
                        "on each port every off before any on, so that interlocks hold. On a latched port the offs "
                        "go out and the ons are refused. Scenes are the gateway's configuration, so there is no "
                        "scene without --server.") +
                   "\nExamples:\n  orvane --server http://127.0.0.1:8425 scene evening\n"
                   "  orvane --server http://127.0.0.1:8425 -v scene evening\n");
    // -v, -q and -n of the tool's options; a scene opens no port.
    std::vector<const CLI::Option*> scene_options{tool_options_.begin() + 1, tool_options_.begin() + 4};
    scene_options.insert(scene_options.end(), server_options_.begin(), server_options_.end());
    format_->share(scene_, scene_options);
    schedules_ = app_.add_subcommand("schedules", "Show a gateway's schedules and when each runs next (--server)");
    schedules_->add_flag("--json", result_.schedules_json,
                         "The schedules as the gateway answers GET /api/v1/schedules");
    schedules_->footer(wrap("Through the gateway orvaned (--server URL): each schedule's name, kind (interval or "
                            "point), target (a relay or a scene), whether it is enabled, its next edge in the "
                            "site's local time and how its last run went. Schedules are the gateway's "
                            "configuration, so there are none without --server.") +
                       "\nExamples:\n  orvane --server http://127.0.0.1:8425 schedules\n"
                       "  orvane --server http://127.0.0.1:8425 schedules --json\n");
    format_->share(schedules_, server_options_);

#ifdef ORVANE_HAVE_UDEV
    // Without udev ports_ stays null, and "orvane ports" is answered like any other unknown
    // subcommand.
    ports_ = app_.add_subcommand("ports", "List this machine's serial ports and their stable names");
    ports_->add_flag("--json", result_.ports_json, "One JSON object: {\"ports\": [...]}");
    ports_->footer(wrap("Lists the serial ports that udev knows of (ttyS, ttyUSB, ttyACM, ttyAMA, rfcomm...): the "
                        "device, its stable names under /dev/serial/by-id and /dev/serial/by-path, and for a USB "
                        "adapter its vendor and product id, manufacturer, product and serial number. Opens no "
                        "port. Give the by-id name to --port: it stays the same when the adapter is replugged.") +
                   "\nExamples:\n  orvane ports\n  orvane ports --json\n");
#endif
    version_ = app_.add_subcommand("version", "Show the tool's and the library's version");
    help_ = app_.add_subcommand("help", "Show the help of the tool or of one subcommand");
    // Not required: when it is left out, help_topic_ stays empty and show_help() prints the tool's
    // own help.
    help_->add_option("SUBCOMMAND", help_topic_, "A subcommand")->type_name("");

    // Run at build time for the completion scripts and the man page.
    generate_ = app_.add_subcommand("generate", "Write the bash or zsh completion or the man page")->group("");
    // parse() takes whatever is neither bash nor zsh for man, which holds only because of this
    // check. A further document needs a word here and a case there.
    generate_->add_option("DOCUMENT", document_, "bash, zsh or man")
        ->required()
        ->check(CLI::IsMember({"bash", "zsh", "man"}));
}

std::vector<std::string> Reader::subcommand_names() const {
    std::vector<const CLI::App*> subs = all_subcommands(app_);
    // An empty group is how CLI11 hides a subcommand from the help, as done for generate; it is
    // kept out of the messages as well.
    std::erase_if(subs, [](const CLI::App* sub) { return sub->get_group().empty(); });
    std::vector<std::string> names(subs.size());
    std::transform(subs.begin(), subs.end(), names.begin(), [](const CLI::App* sub) { return sub->get_name(); });
    return names;
}

std::string Reader::unknown_subcommand(const std::string& word) const {
    const std::vector<std::string> names = subcommand_names();
    std::string message = "unknown subcommand " + shown(word);
    // An empty guess means that no name was close enough. Only then are all the names listed, so a
    // plain typo gets a short answer.
    const std::string guess = nearest(word, names);
    if (!guess.empty()) {
        return message + "; did you mean '" + guess + "'?";
    }
    message += "; the subcommands are";
    for (std::size_t i = 0; i < names.size(); ++i) {
        message += (i ? ", " : " ") + names[i];
    }
    return message;
}

// CLI11's own messages may quote the input as it came: escaped here too.
void Reader::refuse(const std::string& message, const CLI::App* about) {
    // A batch line's message goes out bare and without a newline, because parse_command_words()
    // hands the whole text on as its error.
    if (!whole_) {
        err_ << commands::printable(message);
    } else {
        err_ << "orvane: " << commands::printable(message) << "\nRun 'orvane "
             << (about ? about->get_name() + " " : "") << "--help' for more information.\n";
    }
    // Both are needed: parse() stops at a status other than 0, while parse_command_words() goes by
    // an action other than send.
    result_.action = CommandLine::Action::exit;
    result_.status = exit_usage;
}

// Words that CLI11 could not place, said in the user's order of words.
void Reader::check_leftovers() {
    const std::vector<std::string> left = app_.remaining();
    const std::vector<CLI::App*> chosen = app_.get_subcommands();
    // "orvane --port set 1 3": the subcommand went to --port as its value.
    if (whole_ && chosen.empty() && left == std::vector<std::string>{"-"}) {
        // A lone - is the short form of batch. The test of whole_ keeps a batch line from asking
        // for a batch of its own.
        result_.action = CommandLine::Action::batch;
        return;
    }
    // Comes before the leftovers are looked at: in the example the 1 would be called an unknown
    // subcommand, and after "orvane --port set" nothing is left over at all.
    if (chosen.empty() && !result_.port.empty() && find_subcommand(app_, result_.port) != nullptr) {
        refuse("--port needs a value; " + shown(result_.port) + " is a subcommand");
        return;
    }
    if (left.empty()) {
        return;
    }
    const CLI::App* about = chosen.empty() ? nullptr : chosen.front();
    const std::string& first = left.front();
    // The first leftover decides which message is given. A lone - is not taken for an option and
    // goes on to the cases below.
    if (first.size() > 1 && first[0] == '-') {
        refuse("unknown option " + shown(first), about);
    } else if (about == nullptr) {
        refuse(unknown_subcommand(first));
    } else {
        std::string words;
        for (const std::string& w : left) {
            words += " " + shown(w);
        }
        refuse(about->get_name() + ": unexpected argument" + (left.size() > 1 ? "s" : "") + words, about);
    }
}

// `orvane help [SUBCOMMAND]`: what --help shows.
void Reader::show_help() {
    if (help_topic_.empty()) {
        // Not app_.help(): CLI11 passes that on to the subcommand chosen on the command line,
        // which is help itself, and its help would be shown instead of the tool's.
        out_ << app_.get_formatter()->make_help(&app_, app_.get_name(), CLI::AppFormatMode::Normal);
        return;
    }
    const CLI::App* topic = find_subcommand(app_, help_topic_);
    if (topic == nullptr) {
        refuse(unknown_subcommand(help_topic_));
        return;
    }
    // The tool's name is passed as the prefix, so that the subcommand is called "orvane set" and
    // not just "set".
    out_ << topic->help(app_.get_name());
}

// -q and -v given apart (one before the subcommand, one after) are still
// both seen here.
void Reader::check_options() {
    if (result_.quiet && result_.verbose) {
        refuse("--quiet and --verbose do not go together");
    }
}

// The order of the steps counts. Settings that subcommands inherit come first, then the tool's
// options, which the subcommands share, then the subcommands, and the footer last.
void Reader::build() {
    // Before the subcommands, which take the formatter from here.
    app_.formatter(format_);
    // Not require_subcommand(): it would hide a mistyped subcommand behind
    // "a subcommand is required".
    app_.require_subcommand(0, 1);
    // Subcommands inherit this. An option of the tool may then follow the subcommand, as in
    // "orvane set -v 1 3", and words that a subcommand cannot place come back to app_, where
    // check_leftovers() finds them.
    app_.fallthrough();
    // Words that fit nowhere are kept, in order, and explained afterwards.
    app_.allow_extras();
    // A batch line gets neither --version nor the tool's options. CLI11's own --help is still
    // there, and parse() deals with it.
    if (whole_) {
        app_.set_version_flag("--version", version_text());
        add_tool_options();
    }
    add_table_commands();
    if (whole_) {
        add_other_commands();
        // Set after the subcommands, which would take it over otherwise:
        // it belongs to the top-level help alone.
        app_.footer(wrap("Numbers are decimal or 0x hex. With --server URL (or ORVANE_SERVER) every command goes "
                         "through the gateway orvaned instead of a port: ADDRESS may be a card's name; a number "
                         "is the gateway's card with that address (--port NAME names the gateway's port where "
                         "two have one), and a frame for an address no card has, or for no card, goes to that "
                         "port as a raw command. The token comes from ORVANE_TOKEN or --token-file FILE and is "
                         "never shown.") +
                    wrap("Exit status: 0 done; 1 the port could not be opened or written, or stayed busy "
                         "through --wait-port, or the gateway could not be reached or did not send; 2 bad "
                         "input: nothing was opened or sent.") +
                    "Run 'orvane SUBCOMMAND --help' for its arguments, what the card does with it, and "
                    "examples.");
    }
}

void Reader::parse(int argc, const char* const* argv) {
    build();
    try {
        // CLI11 throws for bad input, but also for --help and --version; those two carry the exit
        // code 0, which the handler tells apart.
        app_.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // parse_command_words() drops what is written to out, so help asked for on a batch line
        // would vanish without a word. It is refused instead.
        if (e.get_exit_code() == 0 && !whole_) {
            refuse("help is no command: a batch line sends");
            return;
        }
        if (e.get_exit_code() == 0) { // --help, --version
            // exit() does not end the program: it prints the help or the version to out_ and
            // returns.
            app_.exit(e, out_, err_);
            result_.status = 0;
            return;
        }
        // The error may come before any subcommand was reached; the hint then points to the tool's
        // own --help.
        const std::vector<CLI::App*> chosen = app_.get_subcommands();
        refuse(e.what(), chosen.empty() ? nullptr : chosen.front());
        return;
    }
    check_leftovers();
    // A refusal has set a status other than 0. The second check is skipped then, so that one
    // message goes out and not two.
    if (result_.status == 0) {
        check_options();
    }
    // A lone - has chosen batch without a subcommand, and the next test would refuse it.
    if (result_.status != 0 || result_.action == CommandLine::Action::batch) {
        return;
    }
    // Reached when no word was left over either, as with "orvane" or "orvane -v" alone; a mistyped
    // subcommand has been refused by now.
    if (app_.get_subcommands().empty()) {
        refuse("a subcommand is required");
        return;
    }
    // The tool's own subcommands; a batch line has none of them.
    const CLI::App* chosen = app_.get_subcommands().front();
    if (chosen == batch_) {
        result_.action = CommandLine::Action::batch;
    } else if (chosen == generate_) {
        // generate() builds a fresh Reader over the same table, so nothing given on this command
        // line gets into the document.
        out_ << generate(document_ == "bash"  ? Document::bash
                         : document_ == "zsh" ? Document::zsh
                                              : Document::man,
                         table_);
    } else if (chosen == help_) {
        show_help();
    } else if (chosen == ports_ && ports_ != nullptr) {
        result_.action = CommandLine::Action::ports;
    } else if (chosen == rearm_ || chosen == status_) {
        // --server and ORVANE_SERVER both fill this field, so empty means that neither was given.
        if (result_.server.empty()) {
            refuse(chosen == rearm_ ? "rearm: only a gateway latches a port: give --server URL (or ORVANE_SERVER)"
                                    : "status: only a gateway knows the relays' state (the card never answers): "
                                      "give --server URL (or ORVANE_SERVER)",
                   chosen);
            return;
        }
        result_.action = chosen == rearm_ ? CommandLine::Action::rearm : CommandLine::Action::status;
    } else if (chosen == scene_ || chosen == schedules_) {
        if (result_.server.empty()) {
            refuse(std::string(chosen == scene_ ? "scene" : "schedules") +
                       ": scenes and schedules are a gateway's configuration: give --server URL (or "
                       "ORVANE_SERVER)",
                   chosen);
            return;
        }
        result_.action = chosen == scene_ ? CommandLine::Action::scene : CommandLine::Action::schedules;
    } else if (chosen == version_) {
        result_.action = CommandLine::Action::version;
    } else if (chosen == monitor_) {
        // With --virtual a port is not needed. One that is set all the same, perhaps by
        // ORVANE_PORT, is not an error; it is just not passed on to the monitor.
        if (!result_.monitor.virtual_card) {
            if (result_.port.empty()) {
                // Written directly and not through refuse(), as the message already says what to
                // give and needs no pointer to --help.
                err_ << "orvane: no port: give --port PORT, set ORVANE_PORT or use --virtual\n";
                result_.status = exit_usage;
                return;
            }
            result_.monitor.port = result_.port;
        }
        result_.action = CommandLine::Action::monitor;
    } else if (const std::string why = whole_ && result_.server.empty() ? needs_server(result_.requests) : "";
               !why.empty()) {
        // A card or relay was named and there is no gateway to look it up. A batch line is not
        // tested here: --server belongs to the whole batch, and this Reader does not see it.
        refuse(why, chosen);
    } else {
        // What remains is a command of the table, whose callback has already filled the requests.
        result_.action = CommandLine::Action::send;
    }
}

} // namespace

std::string version_text() {
    // Two versions that can differ: the tool's own is fixed when it is built, the other is asked
    // of the library at run time.
    return std::string("orvane ") + ORVANE_VERSION + " (library interface version " +
           std::to_string(orvane::dll_version()) + ")";
}

// Gives the reason why the requests need a gateway, or an empty string when they hold numbers
// alone. Cards are searched in all requests before relays, so a named card is reported even if an
// earlier request names a relay.
std::string needs_server(std::span<const Request> requests) {
    const auto named = std::find_if(requests.begin(), requests.end(), [](const Request& r) { return !r.card.empty(); });
    if (named != requests.end()) {
        return "ADDRESS: " + shown(named->card) + " is not a number: " + commands::allowed(commands::Kind::address) +
               "; a card's name is for a gateway, with --server URL";
    }
    const auto relay = std::find_if(requests.begin(), requests.end(), [](const Request& r) { return !r.relay.empty(); });
    if (relay != requests.end()) {
        // Said as the value list says a word that is no number, as the
        // gateway and the binding say it.
        return "RELAY: " + commands::parse_argument(commands::Kind::relay, relay->relay).error +
               "; relay names are a gateway's configuration, known only with --server URL";
    }
    return {};
}

CommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                               std::string token) {
    CommandLine result;
    // The caller hands in the token itself; the arguments can only name a file for it.
    result.token = std::move(token);
    // The Reader is gone after this line. The result stays valid, since its requests point into
    // the table and not into the Reader.
    Reader(result, out, err, commands::table()).parse(argc, argv);
    return result;
}

WordsRead parse_command_words(std::span<const std::string> words) {
    // "-1" is a number with a sign, refused as such; "-v" is an option.
    const auto option = std::find_if(words.begin(), words.end(), [](const std::string& w) {
        // So "-v" and "--port" are options, and so is a bare "--", which CLI11 would take as the
        // end of the options. A lone "-" has size 1 and passes; as the first word it is then
        // refused as an unknown subcommand.
        return w.size() > 1 && w[0] == '-' && (w[1] == '-' || (w[1] < '0' || w[1] > '9'));
    });
    if (option != words.end()) {
        return {{}, "options such as " + shown(*option) + " belong to the whole batch, not to a line"};
    }
    // CLI11 takes the first entry for the program's name and skips it. The other pointers borrow
    // from words, which must stay unchanged until parse() returns.
    std::vector<const char*> argv{"orvane"};
    std::transform(words.begin(), words.end(), std::back_inserter(argv),
                   [](const std::string& w) { return w.c_str(); });
    CommandLine result;
    std::ostringstream out;
    std::ostringstream err;
    Reader(result, out, err, commands::table(), false).parse(static_cast<int>(argv.size()), argv.data());
    // A line that was refused has not reached send, and the reason is in err.
    if (result.action != CommandLine::Action::send) {
        return {{}, err.str()};
    }
    // The error stays empty here, and read_batch_line() tells a good line from a bad one by that.
    return {std::move(result.requests), {}};
}

std::string generate(Document document, std::span<const commands::Command> table) {
    // Only there because a Reader needs them: nothing is parsed, and the documents are returned
    // rather than written to out.
    CommandLine result;
    std::ostringstream out;
    Reader reader(result, out, out, table);
    // Building is enough, as the documents describe the subcommands and options and not a command
    // line. They match this build: monitor and ports appear only where they were added.
    reader.build();
    // There is no default case, so a compiler can warn when a new Document has none; the return
    // below serves a value outside the three.
    switch (document) {
    case Document::bash: return bash_completion(reader.app(), table);
    case Document::zsh: return zsh_completion(reader.app(), table);
    case Document::man: return man_page(reader.app(), table);
    }
    return {};
}

} // namespace orvane::cli
