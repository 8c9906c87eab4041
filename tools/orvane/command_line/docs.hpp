// The completion scripts for bash and zsh and the man page orvane(1),
// written from the tool's subcommands and options and the command table,
// so that a new entry of the table appears in all of them.
#ifndef ORVANE_TOOLS_DOCS_HPP
#define ORVANE_TOOLS_DOCS_HPP

#include "command_table.hpp"

#include <CLI/CLI.hpp>

#include <span>
#include <string>

namespace orvane::cli {

std::string bash_completion(const CLI::App& app, std::span<const commands::Command> table);
std::string zsh_completion(const CLI::App& app, std::span<const commands::Command> table);
std::string man_page(const CLI::App& app, std::span<const commands::Command> table);

} // namespace orvane::cli

#endif
