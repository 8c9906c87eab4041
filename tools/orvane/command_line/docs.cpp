/*
 * Turns a CLI11 app and the command table into three texts: completion scripts for two shells and
 * a manual page in roff. The app gives the names, options and descriptions; the table adds the
 * words an argument can take, so a subcommand found there gets its completion arguments from it
 * and another falls back on its CLI11 positionals. Small helpers pick options, spell them and
 * quote text for the target format, and the three public functions join their results. No state is
 * kept between calls, and the option and subcommand pointers still belong to the app.
 */
#include "docs.hpp"

#include "help_format.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

namespace orvane::cli {
namespace {

using commands::Command;
using commands::Kind;

// The subcommands that help lists: not the hidden ones.
std::vector<const CLI::App*> visible(const CLI::App& app) {
    // An empty group name is how CLI11 marks a subcommand as hidden, so this one test keeps hidden
    // ones out of the scripts and the man page alike.
    return app.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
}

// An option declared with both a positional name and a dashed one passes this filter and the one
// in dashed.
std::vector<const CLI::Option*> positionals(const CLI::App& app) {
    return app.get_options([](const CLI::Option* o) { return o->get_positional(); });
}

// The options given with a dash: the app's own, and those of the tool that
// its help shows.
std::vector<const CLI::Option*> dashed(const CLI::App& app) {
    std::vector<const CLI::Option*> out = app.get_options([&app](const CLI::Option* o) {
        // Help and version are left out by comparing pointers, so this holds whatever they are
        // called.
        return o->nonpositional() && o != app.get_help_ptr() && o != app.get_version_ptr();
    });
    // The shared options are known only to a HelpFormat. With another formatter the cast gives
    // null and just the app's own options are returned.
    if (const auto format = std::dynamic_pointer_cast<HelpFormat>(app.get_formatter())) {
        const std::vector<const CLI::Option*> shared = format->shared(&app);
        out.insert(out.end(), shared.begin(), shared.end());
    }
    return out;
}

// CLI11 stores names without their dashes, so they are put back here. Short spellings come before
// long ones, and the man page lists them in that order.
std::vector<std::string> spellings(const CLI::Option* o) {
    std::vector<std::string> out;
    std::transform(o->get_snames().begin(), o->get_snames().end(), std::back_inserter(out),
                   [](const std::string& s) { return "-" + s; });
    std::transform(o->get_lnames().begin(), o->get_lnames().end(), std::back_inserter(out),
                   [](const std::string& l) { return "--" + l; });
    return out;
}

bool takes_value(const CLI::Option* o) {
    // CLI11 gives a flag an expected maximum of 0, which tells it from an option that is followed
    // by a value.
    return o->get_expected_max() != 0;
}

// A value that names a file: the port and the monitor's link.
bool names_file(const CLI::Option* o) {
    return o->get_type_name() == "PORT" || o->get_type_name() == "PATH";
}

// Returns a pointer into the table, valid as long as the table is, or null for a subcommand the
// table does not have.
const Command* entry(std::span<const Command> table, const std::string& name) {
    const auto found = std::find_if(table.begin(), table.end(), [&name](const Command& c) { return c.name == name; });
    return found == table.end() ? nullptr : &*found;
}

// The words offered for one argument: every relay and "all" for a relay
// list, the channels for a channel; nothing for free numbers.
std::string values_of(Kind kind, bool repeats) {
    if (kind != Kind::relay && kind != Kind::channel) {
        return {};
    }
    std::string out = repeats ? "all" : "";
    const commands::Range r = commands::range_of(kind);
    // Both ends of the range are included: a range of 1 to 3 gives "1 2 3", or "all 1 2 3" when
    // the argument repeats.
    for (int v = r.min; v <= r.max; ++v) {
        out += (out.empty() ? "" : " ") + std::to_string(v);
    }
    return out;
}

// The separator is written only once something is in the result, so an empty list gives "" and
// there is no leading space.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        out += (out.empty() ? "" : " ") + w;
    }
    return out;
}

std::vector<std::string> names(const std::vector<const CLI::App*>& subs) {
    std::vector<std::string> out(subs.size());
    std::transform(subs.begin(), subs.end(), out.begin(), [](const CLI::App* sub) { return sub->get_name(); });
    return out;
}

// One positional argument of a subcommand for completion: the words it
// takes, and whether it repeats.
struct Slot {
    std::string name;
    std::string values;
    bool repeats = false;
};

// The arguments of one subcommand in the order they are typed. The position in the result matters:
// bash_completion compares it with the number of arguments already on the line.
std::vector<Slot> slots(const CLI::App& app, const CLI::App& sub, std::span<const Command> table) {
    std::vector<Slot> out;
    // The table comes first because it knows the kind of each argument, from which the words to
    // offer follow; a CLI11 positional has just a name and a description.
    if (const Command* c = entry(table, sub.get_name())) {
        std::transform(c->arguments.begin(), c->arguments.end(), std::back_inserter(out),
                       [](const commands::Argument& a) {
                           return Slot{std::string(a.name), values_of(a.kind, a.repeats), a.repeats};
                       });
        return out;
    }
    for (const CLI::Option* o : positionals(sub)) {
        // help's SUBCOMMAND: the subcommands.
        const bool subcommand = o->get_name() == "SUBCOMMAND";
        out.push_back({o->get_name(), subcommand ? joined(names(visible(app))) : "", false});
    }
    return out;
}

// For a word in single quotes in a shell script.
std::string single_quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        // Nothing can be escaped inside single quotes in a shell, so a quote closes the string,
        // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// For a description inside [...] of an option given to zsh's _arguments.
std::string zsh_description(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // These characters have a meaning in an _arguments specification: brackets enclose the
        // description and a colon separates fields. A backslash is escaped too, so that it stays a
        // plain character.
        if (c == '[' || c == ']' || c == ':' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Escapes plain text for roff, so it must be applied before font changes such as \fB are added, or
// their backslashes would be printed. A plain hyphen may be set as a typographic one, hence \-,
// which can be copied into a shell.
std::string roff(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    // A line that starts with a dot or an apostrophe is a roff request and would vanish from the
    // page. The zero-width \& in front makes it text again. Just the start of the whole string is
    // guarded, so footer text is passed in as single lines or joined paragraphs.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) {
        out.insert(0, "\\&");
    }
    return out;
}

} // namespace

std::string bash_completion(const CLI::App& app, std::span<const Command> table) {
    std::vector<std::string> with_value;
    std::vector<std::string> files;
    std::vector<std::string> top = names(visible(app));
    for (const CLI::Option* o : dashed(app)) {
        const std::vector<std::string> s = spellings(o);
        // Before a subcommand is typed, the tool's own options are offered next to the subcommand
        // names.
        top.insert(top.end(), s.begin(), s.end());
    }
    // The case arms are collected apart from the script because the same loop gathers the options
    // that take values, and those are written further up in the script.
    std::ostringstream cases;
    for (const CLI::App* sub : visible(app)) {
        std::vector<std::string> options;
        for (const CLI::Option* o : dashed(*sub)) {
            for (const std::string& s : spellings(o)) {
                options.push_back(s);
                // Options with values are sorted by what may follow them: file names are completed
                // after one group, and nothing is offered after the other.
                if (takes_value(o)) {
                    (names_file(o) ? files : with_value).push_back(s);
                }
            }
        }
        cases << "        " << sub->get_name() << ")\n            words=" << single_quoted(joined(options)) << "\n";
        const std::vector<Slot> args = slots(app, *sub, table);
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (!args[i].values.empty()) {
                // The script's n counts the arguments before the cursor, so slot i is offered when
                // n equals i. A repeating slot uses >= and stays on offer for later words: at
                // index 1 it gives ((n >= 1)). The leading space keeps its words apart from the
                // options already in the list.
                cases << "            if ((n " << (args[i].repeats ? ">=" : "==") << " " << i << ")); then words+="
                      << single_quoted(" " + args[i].values) << "; fi\n";
            }
        }
        cases << "            ;;\n";
    }
    // Spellings that take a value were gathered once per subcommand.
    auto unique = [](std::vector<std::string> v) {
        // std::unique drops only neighbouring duplicates, so the sort has to come first.
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        return v;
    };
    files = unique(files);
    with_value = unique(with_value);
    // The script needs both groups together to step over an option's value; otherwise the value
    // after --port would be taken for the subcommand.
    std::vector<std::string> all_with_value = files;
    all_with_value.insert(all_with_value.end(), with_value.begin(), with_value.end());
    auto alternatives = [](const std::vector<std::string>& v) {
        std::string out;
        for (const std::string& s : v) {
            out += (out.empty() ? "" : "|") + s;
        }
        // An empty list would leave a case arm without a pattern, which is a syntax error in bash,
        // so "--" fills the place.
        return out.empty() ? std::string("--") : out;
    };

    std::ostringstream out;
    // The script looks at the previous word first, since an option's value does not depend on the
    // subcommand. It then walks the words before the cursor: the first plain one becomes sub and
    // later ones raise n. After "orvane set 1 " sub is set and n is 1, so the slot at index 1 is
    // offered.
    out << "# bash completion for orvane, generated from its command table.\n"
           "_orvane() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
           "    case $prev in\n"
           "        "
        << alternatives(files)
        << ")\n"
           "            COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "            return ;;\n"
           "        "
        << alternatives(with_value)
        << ")\n"
           "            COMPREPLY=()\n"
           "            return ;;\n"
           "    esac\n"
           "    # The subcommand, and how many of its arguments come before the word.\n"
           "    local i sub= n=0\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        case ${COMP_WORDS[i]} in\n"
           "            "
        << alternatives(all_with_value)
        << ") ((i++)) ;;\n"
           "            -?*) ;;\n"
           "            *) if [[ -z $sub ]]; then sub=${COMP_WORDS[i]}; else ((n++)); fi ;;\n"
           "        esac\n"
           "    done\n"
           "    local words\n"
           "    case $sub in\n"
           "        '')\n"
           "            words="
        << single_quoted(joined(top))
        << " ;;\n"
        << cases.str()
        << "        *) words= ;;\n"
           "    esac\n"
           "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
           "}\n"
           "complete -F _orvane orvane\n";
    return out.str();
}

std::string zsh_completion(const CLI::App& app, std::span<const Command> table) {
    auto option_words = [](const CLI::App& a) {
        std::string out;
        for (const CLI::Option* o : dashed(a)) {
            const std::vector<std::string> s = spellings(o);
            // A list in parentheses before an option tells _arguments what to stop offering once
            // that option is used. With spellings -a and --all both entries start with (-a --all),
            // so neither is offered after the other.
            const std::string exclusive = s.size() > 1 ? "(" + joined(s) + ")" : "";
            for (const std::string& spelling : s) {
                std::string word = exclusive + spelling + "[" + zsh_description(o->get_description()) + "]";
                if (takes_value(o)) {
                    // The fields are a message and an action. A single space as the action makes
                    // zsh show the message without offering matches.
                    word += ":" + o->get_type_name() + ":" + (names_file(o) ? "_files" : " ");
                }
                out += " \\\n        " + single_quoted(word);
            }
        }
        return out;
    };
    std::ostringstream out;
    // _arguments -C changes curcontext and reports through state, so both are made local first.
    // The double colon in '*::argument' narrows words to the subcommand and what follows it, which
    // is why the inner case can test $words[1].
    out << "#compdef orvane\n"
           "# zsh completion for orvane, generated from its command table.\n"
           "_orvane() {\n"
           "    local curcontext=$curcontext state line\n"
           "    _arguments -C"
        << option_words(app)
        << " \\\n        '1:subcommand:->subcommand' \\\n        '*::argument:->argument'\n"
           "    case $state in\n"
           "    subcommand)\n"
           "        local -a subcommands\n"
           "        subcommands=(";
    for (const CLI::App* sub : visible(app)) {
        // _describe splits each entry at the first colon into the name and its description.
        out << "\n            " << single_quoted(sub->get_name() + ":" + sub->get_description());
    }
    out << "\n        )\n"
           "        _describe -t subcommands 'orvane subcommand' subcommands ;;\n"
           "    argument)\n"
           "        case $words[1] in\n";
    for (const CLI::App* sub : visible(app)) {
        out << "        " << sub->get_name() << ")\n            _arguments" << option_words(*sub);
        for (const Slot& s : slots(app, *sub, table)) {
            const std::string action = s.values.empty() ? " " : "(" + s.values + ")";
            // A leading "*:" lets the argument repeat, while ":" describes the next single one.
            // Slots without values get the blank action, so only their name is shown.
            out << " \\\n        " << single_quoted((s.repeats ? "*:" : ":") + s.name + ":" + action);
        }
        out << " ;;\n";
    }
    out << "        esac ;;\n"
           "    esac\n"
           "}\n"
           "_orvane \"$@\"\n";
    return out.str();
}

std::string man_page(const CLI::App& app, std::span<const Command> table) {
    (void)table; // the subcommands carry the table's help, notes and examples
    std::ostringstream out;
    // After .TP the next line is the tag and the text below it is the indented body, so all
    // spellings and the value's type are gathered in one line first, as in \fB\-a\fR,
    // \fB\-\-all\fR.
    auto option_list = [&out](const std::vector<const CLI::Option*>& options) {
        for (const CLI::Option* o : options) {
            out << ".TP\n";
            std::string head;
            for (const std::string& s : spellings(o)) {
                head += (head.empty() ? "" : ", ") + std::string("\\fB") + roff(s) + "\\fR";
            }
            if (takes_value(o)) {
                head += " \\fI" + roff(o->get_type_name()) + "\\fR";
            }
            out << head << "\n" << roff(o->get_description()) << "\n";
        }
    };
    // A footer: paragraphs of wrapped text, and examples kept as lines.
    auto text = [&out](const std::string& footer) {
        // Ordinary lines are held in paragraph until a blank line or "Examples:" makes flush write
        // them under one .PP.
        std::istringstream lines(footer);
        std::string line;
        bool examples = false;
        std::string paragraph;
        auto flush = [&] {
            if (!paragraph.empty()) {
                out << ".PP\n" << roff(paragraph) << "\n";
                paragraph.clear();
            }
        };
        while (std::getline(lines, line)) {
            if (line.empty()) {
                flush();
                examples = false;
            } else if (line == "Examples:") {
                flush();
                out << ".PP\nExamples:\n.RS\n.nf\n";
                examples = true;
            } else if (examples) {
                out << roff(line.substr(line.find_first_not_of(' '))) << "\n";
            } else {
                // The footer's own line breaks are undone, so that man can fill the paragraph to
                // the reader's width.
                paragraph += (paragraph.empty() ? "" : " ") + line;
            }
        }
        // The last paragraph usually has no blank line after it and would be lost without this
        // flush.
        flush();
        if (examples) {
            out << ".fi\n.RE\n";
        }
    };

    out << ".TH ORVANE 1 \"\" \"" << roff(app.get_name()) << "\" \"User Commands\"\n"
        << ".SH NAME\norvane \\- drive Orvane relay cards over a serial line\n"
        << ".SH SYNOPSIS\n.B orvane\n[\\fIOPTIONS\\fR] \\fISUBCOMMAND\\fR [\\fIARGUMENTS\\fR]\n"
        << ".SH DESCRIPTION\n"
        << roff(app.get_description()) << "\n"
        << ".SH OPTIONS\n"
        << "These go before or after the subcommand.\n";
    option_list(dashed(app));
    out << ".SH SUBCOMMANDS\n";
    for (const CLI::App* sub : visible(app)) {
        std::string usage = sub->get_name();
        for (const CLI::Option* o : positionals(*sub)) {
            // The dots mark a positional that accepts more than one item.
            usage += " " + o->get_name() + (o->get_items_expected_max() > 1 ? "..." : "");
        }
        out << ".SS \"" << roff(usage) << "\"\n" << roff(sub->get_description()) << "\n";
        for (const CLI::Option* o : positionals(*sub)) {
            out << ".TP\n\\fI" << roff(o->get_name()) << "\\fR\n" << roff(o->get_description()) << "\n";
        }
        // Unlike dashed, this leaves out the options shared with the tool, which already stand in
        // the OPTIONS section and would be repeated under each subcommand that shares them.
        option_list(sub->get_options([sub](const CLI::Option* o) {
            return o->nonpositional() && o != sub->get_help_ptr();
        }));
        text(sub->get_footer());
    }
    out << ".SH ENVIRONMENT\n.TP\n\\fBORVANE_PORT\\fR\nThe serial port, when no \\fB\\-\\-port\\fR is given.\n"
        << ".SH NUMBERS AND EXIT STATUS\n";
    text(app.get_footer());
    return out.str();
}

} // namespace orvane::cli
