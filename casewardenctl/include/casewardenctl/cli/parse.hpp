#pragma once

// The command line: the description of the command tree, the parse of the process arguments
// against it, and the extraction of the typed Cli. The parsing library (CLI11) does the
// matching of words and options; this layer adds what it lacks (the help subcommand, help on
// standard error for a bare group, refusing repeated options and flags given a value, reporting
// the first fault on the line before a missing required option, similar-name suggestions, the
// program's own help and error layout) and keeps the library's exceptions inside this file's
// implementation.

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "casewardenctl/cli/commands.hpp"
#include "casewardenctl/cli/options.hpp"
#include "casewardenctl/cli/values.hpp"

namespace casewardenctl::cli {

// One node of the command tree: the root, a group or a leaf.
struct CommandNode {
  std::string_view name;
  std::string_view about;
  std::string_view group;             // the leaf's argument group; "Cli" at the root
  std::vector<OptionInfo> options;    // the node's own options, in declared order
  std::vector<CommandNode> children;  // subcommands, in order (none for a leaf)

  [[nodiscard]] bool is_leaf() const { return children.empty(); }
  [[nodiscard]] const CommandNode* child(std::string_view word) const;
};

// The two global options, accepted before the command words and after any of them.
[[nodiscard]] const std::vector<OptionInfo>& global_options();

// The whole tree, built anew on every call: the root "casewardenctl" with its eight commands and
// their nineteen leaves, in the order of the help listing.
[[nodiscard]] CommandNode command_tree();

// What the parser accepted at one command level: raw values by argument id (a flag as "true" or
// "false", defaults filled in), and the subcommand given, with its own matches.
struct Matches {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::string subcommand_name;
  std::shared_ptr<Matches> subcommand;  // null when no subcommand was given
};

// Turns the root's matches (the global options already taken out) into the typed command.
// Each value goes through the parser of its kind. Refusals:
//   no subcommand              kMissingSubcommand "a subcommand is required but one was not
//                              provided"
//   a name naming nothing      kInvalidSubcommand "the subcommand '<name>' wasn't recognized"
//   a value absent             kMissingArgument "the following required argument was not
//                              provided: <argument id>"
//   a value its parser refuses the parser's error
[[nodiscard]] ArgResult<Commands> from_arg_matches(const Matches& root);

// A command line that ends before any command runs: help, version or a refusal, with the
// exact texts for standard output and standard error and the exit status (0 or 2).
struct ParserExit {
  int status = 0;
  std::string out;
  std::string err;

  friend bool operator==(const ParserExit&, const ParserExit&) = default;
};

struct ParseSettings {
  std::string program = std::string(kProgramName);  // the name shown in usage lines
  bool colour_out = false;                          // colour the help on standard output
  bool colour_err = false;                          // colour help and errors on standard error
};

// Parses the arguments after the program's own path. Never throws.
[[nodiscard]] std::variant<Cli, ParserExit> parse_command_line(std::span<const std::string> args,
                                                               const ParseSettings& settings = {});

// The same parse, with the command tree built once and kept for every later parse (building it
// is most of the cost of one parse). Each parse starts from nothing that an earlier one left.
class CommandLineParser {
 public:
  explicit CommandLineParser(ParseSettings settings = {});
  ~CommandLineParser();
  CommandLineParser(CommandLineParser&&) noexcept;
  CommandLineParser& operator=(CommandLineParser&&) noexcept;
  CommandLineParser(const CommandLineParser&) = delete;
  CommandLineParser& operator=(const CommandLineParser&) = delete;

  // As parse_command_line with this parser's settings. Never throws.
  [[nodiscard]] std::variant<Cli, ParserExit> parse(std::span<const std::string> args);

 private:
  class Parser;
  std::unique_ptr<Parser> parser_;
};

// The help text of `node` (reached by `path`, the words from the program name to it).
[[nodiscard]] std::string help_text(const CommandNode& node, std::span<const std::string> path,
                                    bool colour);

// The number of single-character edits between two texts (Levenshtein distance).
[[nodiscard]] std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidates close enough to `word` to be offered as "did you mean", closest first.
[[nodiscard]] std::vector<std::string> similar_names(std::string_view word,
                                                     const std::vector<std::string>& candidates);

}  // namespace casewardenctl::cli
