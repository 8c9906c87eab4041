// How the tool's help reads: each subcommand's help also lists the tool's
// options that apply to it, since they may be given before or after the
// subcommand.
#ifndef ORVANE_TOOLS_HELP_FORMAT_HPP
#define ORVANE_TOOLS_HELP_FORMAT_HPP

#include <CLI/CLI.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cli {

class HelpFormat : public CLI::Formatter {
public:
    // Shows `options` (the tool's own) in the help of `sub`.
    void share(const CLI::App* sub, std::vector<const CLI::Option*> options) { shared_[sub] = std::move(options); }

    // The options that `sub` shares with the tool; none for most.
    [[nodiscard]] std::vector<const CLI::Option*> shared(const CLI::App* sub) const {
        const auto found = shared_.find(sub);
        return found == shared_.end() ? std::vector<const CLI::Option*>{} : found->second;
    }

    std::string make_footer(const CLI::App* app) const override {
        const std::vector<const CLI::Option*> options = shared(app);
        std::string out;
        if (!options.empty()) {
            out = make_group("Options of the tool (before or after the subcommand)", false, options);
            // The group starts with a blank line; the help has one already.
            out = out.substr(out.find_first_not_of('\n')) + "\n";
        }
        return out + CLI::Formatter::make_footer(app);
    }

private:
    std::map<const CLI::App*, std::vector<const CLI::Option*>> shared_;
};

// `text` broken into lines of at most `width` characters at spaces, each
// ending in a newline.
inline std::string wrap(std::string_view text, std::size_t width = 78) {
    std::string out;
    std::size_t column = 0;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        const std::string_view word = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
        if (column > 0 && column + 1 + word.size() > width) {
            out += '\n';
            column = 0;
        } else if (column > 0) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
    }
    return out + '\n';
}

} // namespace orvane::cli

#endif
