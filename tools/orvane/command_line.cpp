/*
 * Turns the argument vector into a CommandLine: an action, an exit status and, for relay commands,
 * the requests to send. The parser is built at run time from the command table, so each table
 * entry becomes a subcommand whose callback converts its words into requests while CLI11 parses.
 * Monitor, version and help are added by hand, and the action is chosen only after the parse, once
 * leftover words have been dealt with. Refused input is written to the error stream and recorded
 * in the result; no port is opened here.
 */
#include "command_line.hpp"

#include "nearest.hpp"
#include "printable.hpp"

#include <orvane.hpp>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <ostream>

namespace orvane::cli {
namespace {

using commands::Argument;
using commands::Command;
using commands::Kind;

// Checks an argument while CLI11 parses, so that bad input is refused with
// the argument's name before any port is opened.
CLI::Validator check(Kind kind) {
    // cppcheck-suppress constParameter ; the signature CLI11 asks for
    return CLI::Validator([kind](std::string& text) { return commands::parse_argument(kind, text).error; }, "",
                          "");
}

std::string argument_help(const Argument& a) {
    std::string help = std::string(a.help) + ", " + commands::range_text(a.kind);
    if (a.repeats) {
        help += "; one command each";
    }
    return help;
}

// The words CLI11 fills in for one command of the table.
struct Words {
    // Indexed by argument position. A repeating argument leaves its slot here empty, because its
    // words go to `many`.
    std::array<std::string, commands::max_arguments> one;
    std::vector<std::string> many; // the repeating argument
};

// The requests that one command's words stand for: one for each value of
// a repeating argument, in order.
void add_requests(const Command& c, const Words& words, std::vector<Request>& out) {
    // Only the last argument is looked at for repetition. With two arguments, the second
    // repeating, and the words 1 3 4, `single` is 1: values[0] is set to 1 once, then the loop
    // over `many` overwrites values[1] and pushes a copy each time, giving the requests (1, 3) and
    // (1, 4).
    const std::size_t count = c.arguments.size();
    const bool repeating = count > 0 && c.arguments[count - 1].repeats;
    const std::size_t single = repeating ? count - 1 : count;
    Request r{&c, {}};
    for (std::size_t i = 0; i < single; ++i) {
        // The error half of the result can be ignored: the option's validator has run the same
        // parser on this word before the callback gets here.
        r.values.at(i) = commands::parse_argument(c.arguments[i].kind, words.one.at(i)).value;
    }
    if (!repeating) {
        out.push_back(r);
        return;
    }
    for (const std::string& w : words.many) {
        r.values.at(single) = commands::parse_argument(c.arguments[single].kind, w).value;
        out.push_back(r);
    }
}

// For messages: the word quoted, with anything that could act on a
// terminal escaped.
std::string shown(std::string_view word) {
    return commands::in_quotes(word, 64);
}

// The filter matters: without one, CLI11 returns just the subcommands that were given on the
// command line, not all that are registered.
std::vector<const CLI::App*> all_subcommands(const CLI::App& app) {
    return app.get_subcommands([](const CLI::App*) { return true; });
}

const CLI::App* find_subcommand(const CLI::App& app, const std::string& name) {
    const std::vector<const CLI::App*> subs = all_subcommands(app);
    const auto found =
        std::find_if(subs.begin(), subs.end(), [&](const CLI::App* sub) { return sub->get_name() == name; });
    return found == subs.end() ? nullptr : *found;
}

// Serves a single parse. CLI11 writes through references to `result_`, `words_` and `help_topic_`,
// so these must stay where they are from registration until the parse is over.
class Reader {
public:
    Reader(CommandLine& result, std::ostream& out, std::ostream& err) : result_(result), out_(out), err_(err) {}

    void parse(int argc, const char* const* argv);

private:
    void add_table_commands();
    void add_other_commands();
    void check_leftovers();
    void show_help();
    std::vector<std::string> subcommand_names() const;
    std::string unknown_subcommand(const std::string& word) const;
    void refuse(const std::string& message, const CLI::App* about = nullptr);

    CommandLine& result_;
    std::ostream& out_;
    std::ostream& err_;
    CLI::App app_{"Drive Orvane relay cards over a serial line.", "orvane"};
    std::deque<Words> words_; // one for each table command; a deque keeps them in place
    CLI::App* monitor_ = nullptr;
    CLI::App* version_ = nullptr;
    CLI::App* help_ = nullptr;
    // Stays empty for a bare `orvane help`, which show_help() takes as a request for the tool's
    // own help.
    std::string help_topic_;
};

void Reader::add_table_commands() {
    // The callback and the requests it creates keep the address of `c`, so the table's entries
    // have to outlive the returned CommandLine.
    for (const Command& c : commands::table()) {
        CLI::App* sub = app_.add_subcommand(std::string(c.name), std::string(c.help));
        sub->footer(std::string(c.description));
        Words& words = words_.emplace_back();
        for (std::size_t i = 0; i < c.arguments.size(); ++i) {
            const Argument& a = c.arguments[i];
            const std::string name(a.name);
            // Binding to a vector lets the option take several words; binding to a string takes
            // exactly one.
            CLI::Option* option = a.repeats ? sub->add_option(name, words.many, argument_help(a))
                                            : sub->add_option(name, words.one.at(i), argument_help(a));
            option->required()->type_name("")->check(check(a.kind));
        }
        // Runs after this method has returned, and only for the subcommand the user chose. Hence
        // the captures refer to the table entry, the deque element and the result, none of which
        // is a local object.
        sub->callback([&c, &words, &requests = result_.requests] { add_requests(c, words, requests); });
    }
}

void Reader::add_other_commands() {
    MonitorOptions& options = result_.monitor;
    monitor_ = app_.add_subcommand("monitor", "Play the card: decode and show what arrives on a port");
    CLI::Option* virtual_flag =
        monitor_->add_flag("--virtual", options.virtual_card, "Create a pseudo-terminal for a host to open");
    monitor_->add_option("--link", options.link, "With --virtual: a symlink to the pseudo-terminal")
        ->type_name("PATH")
        ->needs(virtual_flag);
    monitor_->add_flag("--json", options.json, "One JSON object per line");

    version_ = app_.add_subcommand("version", "Show the tool's and the library's version");
    help_ = app_.add_subcommand("help", "Show the help of the tool or of one subcommand");
    help_->add_option("SUBCOMMAND", help_topic_, "A subcommand")->type_name("");
}

std::vector<std::string> Reader::subcommand_names() const {
    const std::vector<const CLI::App*> subs = all_subcommands(app_);
    std::vector<std::string> names(subs.size());
    std::transform(subs.begin(), subs.end(), names.begin(), [](const CLI::App* sub) { return sub->get_name(); });
    return names;
}

std::string Reader::unknown_subcommand(const std::string& word) const {
    const std::vector<std::string> names = subcommand_names();
    std::string message = "unknown subcommand " + shown(word);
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
    // With `about` set, the hint names that subcommand, as in 'orvane monitor --help'; otherwise
    // it points to the general help.
    err_ << "orvane: " << commands::printable(message) << "\nRun 'orvane " << (about ? about->get_name() + " " : "")
         << "--help' for more information.\n";
    result_.action = CommandLine::Action::exit;
    result_.status = exit_usage;
}

// Words that CLI11 could not place, said in the user's order of words.
void Reader::check_leftovers() {
    const std::vector<std::string> left = app_.remaining();
    const std::vector<CLI::App*> chosen = app_.get_subcommands();
    // "orvane --port set 1 3": the subcommand went to --port as its value.
    if (chosen.empty() && !result_.port.empty() && find_subcommand(app_, result_.port) != nullptr) {
        // In that example 1 and 3 are left over, and the code below would call 1 an unknown
        // subcommand. The test also precedes the check for an empty `left`, since "orvane --port
        // version" leaves no words at all.
        refuse("--port needs a value; " + shown(result_.port) + " is a subcommand");
        return;
    }
    if (left.empty()) {
        return;
    }
    const CLI::App* about = chosen.empty() ? nullptr : chosen.front();
    const std::string& first = left.front();
    // A lone "-" is treated as an ordinary word, not as an option.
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
        // Calls the formatter directly because app_.help() hands over to a chosen subcommand,
        // which here is `help` itself.
        out_ << app_.get_formatter()->make_help(&app_, app_.get_name(), CLI::AppFormatMode::Normal);
        return;
    }
    const CLI::App* topic = find_subcommand(app_, help_topic_);
    if (topic == nullptr) {
        refuse(unknown_subcommand(help_topic_));
        return;
    }
    out_ << topic->help(app_.get_name());
}

void Reader::parse(int argc, const char* const* argv) {
    app_.set_version_flag("--version", version_text());
    // Not require_subcommand(): it would hide a mistyped subcommand behind
    // "a subcommand is required".
    app_.require_subcommand(0, 1);
    // Lets --port and --verbose follow the subcommand too. Subcommands inherit this setting and
    // allow_extras() when they are created, so both must be set before the add_..._commands()
    // calls below.
    app_.fallthrough();
    // Words that fit nowhere are kept, in order, and explained afterwards.
    app_.allow_extras();
    app_.footer("Numbers are decimal or 0x hex. Exit status: 0 done, 1 port or write failed, 2 bad input.");
    app_.add_option("-p,--port", result_.port, "Serial port, such as /dev/ttyUSB0")
        ->envname("ORVANE_PORT")
        ->type_name("PORT");
    app_.add_flag("-v,--verbose", result_.verbose, "Say each command as it goes out");
    add_table_commands();
    add_other_commands();

    try {
        app_.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) { // --help, --version
            // exit() prints the help or version text to `out_` and returns a code; it does not end
            // the process.
            app_.exit(e, out_, err_);
            result_.status = 0;
            return;
        }
        const std::vector<CLI::App*> chosen = app_.get_subcommands();
        refuse(e.what(), chosen.empty() ? nullptr : chosen.front());
        return;
    }
    check_leftovers();
    // check_leftovers() reports through the status alone. It runs before the test for a missing
    // subcommand so that a mistyped one is named instead of being reported as absent.
    if (result_.status != 0) {
        return;
    }
    if (app_.get_subcommands().empty()) {
        refuse("a subcommand is required");
    } else if (help_->parsed()) {
        show_help();
    } else if (version_->parsed()) {
        result_.action = CommandLine::Action::version;
    } else if (monitor_->parsed()) {
        if (!result_.monitor.virtual_card) {
            if (result_.port.empty()) {
                err_ << "orvane: no port: give --port PORT, set ORVANE_PORT or use --virtual\n";
                result_.status = exit_usage;
                return;
            }
            // Copied only without --virtual; with it, a port given by option or environment is not
            // passed on to the monitor.
            result_.monitor.port = result_.port;
        }
        result_.action = CommandLine::Action::monitor;
    } else {
        // What remains is a table command, whose callback has already filled `requests` during the
        // parse.
        result_.action = CommandLine::Action::send;
    }
}

} // namespace

std::string version_text() {
    return std::string("orvane ") + ORVANE_VERSION + " (library interface version " +
           std::to_string(orvane::dll_version()) + ")";
}

CommandLine parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CommandLine result;
    // The Reader is a temporary, gone before `result` is returned, so the parser's references into
    // `result` are not used after this line.
    Reader(result, out, err).parse(argc, argv);
    return result;
}

} // namespace orvane::cli
