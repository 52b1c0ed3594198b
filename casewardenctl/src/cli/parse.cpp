#include "casewardenctl/cli/parse.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "casewardenctl/cli/output.hpp"

namespace casewardenctl::cli {

namespace {

constexpr std::string_view kHelpCommand = "help";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kMissingSubcommandMessage =
    "a subcommand is required but one was not provided";

// Calls f.template operator()<T>() for every alternative T of the variant V, in order.
template <class V, class F>
void for_each_alternative(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f.template operator()<std::variant_alternative_t<I, V>>(), ...);
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
}

template <class T>
concept GroupCommand = requires(T t) {
  t.command;
};

// ---- the tree ----------------------------------------------------------------------------

template <class Leaf>
CommandNode leaf_node() {
  CommandNode node{Leaf::kName, Leaf::kAbout, Leaf::kGroup, {}, {}};
  std::apply([&](const auto&... decl) { (node.options.push_back(info_of(decl)), ...); },
             Leaf::options());
  return node;
}

template <class G>
CommandNode group_node() {
  CommandNode node{G::kName, G::kAbout, {}, {}, {}};
  for_each_alternative<decltype(G::command)>(
      [&]<class Leaf>() { node.children.push_back(leaf_node<Leaf>()); });
  return node;
}

// ---- extraction --------------------------------------------------------------------------

ArgError missing_argument(std::string_view id) {
  return {ArgError::Kind::kMissingArgument,
          "the following required argument was not provided: " + std::string(id)};
}

template <class Leaf, class M>
std::optional<ArgError> fill(const OptionDecl<Leaf, M>& decl, const Matches& matches, Leaf& leaf) {
  using Value = typename OptionDecl<Leaf, M>::Value;
  const auto found = matches.values.find(decl.id);
  const std::vector<std::string>* raw = found == matches.values.end() ? nullptr : &found->second;
  const std::string display = decl.display();
  switch (decl.occurrence) {
    case Occurrence::kFlag:
      if constexpr (std::is_same_v<M, bool>) {
        if (raw == nullptr || raw->empty()) return missing_argument(decl.id);
        leaf.*decl.member = raw->front() == "true";
      }
      return std::nullopt;
    case Occurrence::kRequired:
    case Occurrence::kDefault:
      if constexpr (std::is_same_v<M, Value> && !std::is_same_v<M, bool>) {
        if (raw == nullptr || raw->empty()) return missing_argument(decl.id);
        auto value = parse_value<Value>(display, raw->front());
        if (!value) return std::move(value).error();
        leaf.*decl.member = std::move(*value);
      }
      return std::nullopt;
    case Occurrence::kOptional:
      if constexpr (std::is_same_v<M, std::optional<Value>>) {
        if (raw == nullptr || raw->empty()) return std::nullopt;
        auto value = parse_value<Value>(display, raw->front());
        if (!value) return std::move(value).error();
        leaf.*decl.member = std::move(*value);
      }
      return std::nullopt;
    case Occurrence::kRepeatable:
      if constexpr (std::is_same_v<M, std::vector<Value>>) {
        if (raw == nullptr) return std::nullopt;
        for (const std::string& one : *raw) {
          auto value = parse_value<Value>(display, one);
          if (!value) return std::move(value).error();
          (leaf.*decl.member).push_back(std::move(*value));
        }
      }
      return std::nullopt;
  }
  return std::nullopt;
}

template <class Leaf>
ArgResult<Leaf> extract_leaf(const Matches& matches) {
  Leaf leaf{};
  std::optional<ArgError> error;
  std::apply(
      [&](const auto&... decl) {
        ((error ? void() : void(error = fill(decl, matches, leaf))), ...);
      },
      Leaf::options());
  if (error) return std::unexpected(std::move(*error));
  return leaf;
}

template <class V>
ArgResult<V> extract_variant(const Matches& matches) {
  if (!matches.subcommand) {
    return std::unexpected(
        ArgError{ArgError::Kind::kMissingSubcommand, std::string(kMissingSubcommandMessage)});
  }
  std::optional<ArgResult<V>> out;
  for_each_alternative<V>([&]<class T>() {
    if (out || matches.subcommand_name != T::kName) return;
    if constexpr (GroupCommand<T>) {
      auto inner = extract_variant<decltype(T::command)>(*matches.subcommand);
      if (!inner) {
        out.emplace(std::unexpect, std::move(inner).error());
      } else {
        T group;
        group.command = std::move(*inner);
        out.emplace(std::move(group));
      }
    } else {
      auto leaf = extract_leaf<T>(*matches.subcommand);
      if (!leaf) {
        out.emplace(std::unexpect, std::move(leaf).error());
      } else {
        out.emplace(std::move(*leaf));
      }
    }
  });
  if (!out) {
    return std::unexpected(
        ArgError{ArgError::Kind::kInvalidSubcommand,
                 "the subcommand '" + matches.subcommand_name + "' wasn't recognized"});
  }
  return std::move(*out);
}

// ---- text layout -------------------------------------------------------------------------

std::string style(std::string_view text, std::string_view code, bool colour) {
  if (!colour) return std::string(text);
  return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

std::string join_path(std::span<const std::string> path) {
  std::string out;
  for (const std::string& word : path) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string usage_line(const CommandNode& node, std::span<const std::string> path, bool colour) {
  std::string out = style("Usage:", "1;4", colour) + " " + join_path(path) + " [OPTIONS]";
  for (const OptionInfo& opt : node.options) {
    if (opt.occurrence == Occurrence::kRequired) out += " " + opt.display();
  }
  if (!node.is_leaf()) out += " <COMMAND>";
  return out;
}

struct HelpRow {
  std::string left;
  std::string right;
};

void append_rows(std::string& out, std::string_view heading, const std::vector<HelpRow>& rows,
                 bool colour) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const HelpRow& row : rows) width = std::max(width, row.left.size());
  out += "\n" + style(std::string(heading) + ":", "1;4", colour) + "\n";
  for (const HelpRow& row : rows) {
    std::string line = "  " + style(row.left, "1", colour);
    if (!row.right.empty()) line += std::string(width - row.left.size() + 2, ' ') + row.right;
    out += line + "\n";
  }
}

HelpRow option_row(const OptionInfo& opt) {
  HelpRow row{"    " + opt.display(), std::string(opt.help)};
  if (opt.occurrence == Occurrence::kDefault || opt.long_name == "--dir") {
    const std::string_view shown = opt.long_name == "--dir" ? kDefaultDir : opt.default_text;
    if (!row.right.empty()) row.right += ' ';
    row.right += "[default: " + std::string(shown) + "]";
  }
  return row;
}

}  // namespace

// ---- the parser --------------------------------------------------------------------------

namespace {

struct Level {
  CLI::App* app;
  const CommandNode* node;
  std::vector<std::pair<CLI::Option*, OptionInfo>> options;  // own options, then the globals
  CLI::App* help = nullptr;                                  // the help subcommand
};

}  // namespace

class CommandLineParser::Parser {
 public:
  explicit Parser(ParseSettings settings) : settings_(std::move(settings)), tree_(command_tree()) {
    root_ = std::make_unique<CLI::App>(std::string(kAbout), settings_.program);
    root_->set_version_flag("-V,--version", "", "Print version");
    add_level(*root_, tree_);
  }

  std::variant<Cli, ParserExit> parse(std::span<const std::string> args) {
    if (args.empty()) {
      const std::vector<std::string> path{settings_.program};
      return ParserExit{2, {}, help_text(tree_, path, settings_.colour_err)};
    }
    Prepared line;
    if (auto refusal = prepare(args, line)) return std::move(*refusal);
    std::vector<std::string> reversed(line.words.rbegin(), line.words.rend());
    // Forget the previous parse: counts, results, the subcommands selected, the words left.
    root_->clear();
    try {
      root_->parse(reversed);
    } catch (const CLI::CallForHelp&) {
      const auto chain = selected_chain();
      return ParserExit{0, help_of(chain.back(), settings_.colour_out), {}};
    } catch (const CLI::CallForVersion&) {
      return ParserExit{0, settings_.program + " " + std::string(kVersion) + "\n", {}};
    } catch (const CLI::ParseError& e) {
      return refused(e, line);
    }
    return accepted(line);
  }

 private:
  // One option as the command line gave it, in command-line order.
  struct Given {
    enum class Form : std::uint8_t {
      kValue,          // --name VALUE or --name=VALUE
      kDashValue,      // --name -x: a value that looks like an option must be attached with "="
      kMissing,        // --name as the last word, with no value after it
      kFlag,           // --flag
      kFlagWithValue,  // --flag=VALUE
    };
    std::size_t at;     // the position of its name among the arguments
    std::size_t depth;  // the command level it was given at: 0 for the root
    OptionInfo info;
    Form form;
    std::string value;  // the value, or what followed "=" on a flag
  };

  // What prepare() makes of the arguments.
  struct Prepared {
    std::vector<std::string> words;  // for the library to parse
    std::vector<Given> given;        // the options of the command's levels
    // The other words that are neither a command name nor "help", with their positions: those
    // the library may find it cannot place.
    std::vector<std::pair<std::size_t, std::string>> loose;
  };

  // Walks the words as the parser will, to keep rules of ours that the library does not:
  //   - a value that begins with "-" must be attached with "=" (the library would take any next
  //     word as a required value);
  //   - "--name=" gives the empty value (the library would look for the value in the next word);
  //   - a flag takes no value, "--flag=" and "--flag=true" included (the library reads the value
  //     as the flag's own setting);
  //   - a value missing at the end of the line is named as such (the library reports a count).
  // Fills `line`: the words the library is to parse, and every option of the command's levels,
  // so that their faults can be reported in command-line order after the parse (first_fault).
  // The words stop at the first fault found here: nothing after it can change what is reported,
  // and the library must not act on it (a later --help would show the help). Refuses at once
  // only a value given to -h, --help, -V or --version, which would otherwise show the help or
  // the version.
  std::optional<ParserExit> prepare(std::span<const std::string> args, Prepared& line) const {
    std::vector<std::string>& words = line.words;
    std::vector<Given>& given = line.given;
    const CommandNode* node = &tree_;
    std::vector<std::string> path{settings_.program};
    auto known = [&](std::string_view name) {
      for (const OptionInfo& info : node->options) {
        if (info.long_name == name) return std::optional(info);
      }
      for (const OptionInfo& info : global_options()) {
        if (info.long_name == name) return std::optional(info);
      }
      return std::optional<OptionInfo>();
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& word = args[i];
      const std::size_t depth = path.size() - 1;
      if (word == "--") {
        words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        for (std::size_t j = i + 1; j < args.size(); ++j) line.loose.emplace_back(j, args[j]);
        break;
      }
      if (word.starts_with("--")) {
        const std::size_t eq = word.find('=');
        const std::string name = word.substr(0, eq);
        const auto info = known(name);
        if (info && info->occurrence == Occurrence::kFlag) {
          words.push_back(name);
          if (eq == std::string::npos) {
            given.push_back({i, depth, *info, Given::Form::kFlag, {}});
            continue;
          }
          given.push_back({i, depth, *info, Given::Form::kFlagWithValue, word.substr(eq + 1)});
          break;
        }
        if (info) {
          if (eq != std::string::npos) {
            given.push_back({i, depth, *info, Given::Form::kValue, word.substr(eq + 1)});
            words.push_back(name);
            words.push_back(word.substr(eq + 1));
            continue;
          }
          if (i + 1 == args.size()) {
            given.push_back({i, depth, *info, Given::Form::kMissing, {}});
            break;
          }
          const std::string& value = args[i + 1];
          const bool dash = value.size() > 1 && value.starts_with("-");
          given.push_back(
              {i, depth, *info, dash ? Given::Form::kDashValue : Given::Form::kValue, value});
          ++i;
          words.push_back(name);
          words.push_back(value);
          if (dash) break;
          continue;
        }
        const bool help_or_version = name == "--help" || (name == "--version" && depth == 0);
        if (help_or_version && eq != std::string::npos) {
          return error_exit(path, *node, unexpected_value(name, word.substr(eq + 1)), {});
        }
      } else if (word.starts_with("-")) {
        const bool help_or_version =
            word.starts_with("-h=") || (word.starts_with("-V=") && depth == 0);
        if (help_or_version) {
          return error_exit(path, *node, unexpected_value(word.substr(0, 2), word.substr(3)), {});
        }
      } else {
        if (word == kHelpCommand) {
          words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
          break;
        }
        if (const CommandNode* child = node->child(word)) {
          node = child;
          path.push_back(word);
          words.push_back(word);
          continue;
        }
      }
      line.loose.emplace_back(i, word);
      words.push_back(word);
    }
    return std::nullopt;
  }

  static std::string unexpected_value(std::string_view option, std::string_view value) {
    return "unexpected value '" + std::string(value) + "' for '" + std::string(option) +
           "' found; no more were expected";
  }

  // The first fault among the options given, in command-line order: an option given twice that
  // takes one value, a flag given a value, a value that looks like an option, a value its parser
  // refuses, a value missing at the end. These come before what the library checks once all the
  // words are placed (a required option or a subcommand missing).
  std::optional<std::pair<std::size_t, ParserExit>> first_fault(
      const std::vector<const Level*>& chain, const std::vector<Given>& given) const {
    const std::size_t deepest = chain.size() - 1;
    std::map<std::pair<std::size_t, std::string_view>, std::size_t> seen;
    for (const Given& g : given) {
      const std::size_t depth = std::min(g.depth, deepest);
      const std::string display = g.info.display();
      const std::string missing = "a value is required for '" + display + "' but none was supplied";
      auto fault = [&](ParserExit exit) { return std::pair{g.at, std::move(exit)}; };
      if (++seen[{g.depth, g.info.long_name}] > 1 && g.info.occurrence != Occurrence::kRepeatable) {
        return fault(
            error_at(chain, depth, "the argument '" + display + "' cannot be used multiple times"));
      }
      switch (g.form) {
        case Given::Form::kFlag:
          break;
        case Given::Form::kFlagWithValue:
          return fault(error_at(chain, depth, unexpected_value(display, g.value)));
        case Given::Form::kMissing:
          return fault(error_at(chain, depth, missing));
        case Given::Form::kDashValue:
          return fault(error_at(chain, depth, missing,
                                {"to pass '" + g.value + "' as a value, use '" +
                                 std::string(g.info.long_name) + "=" + g.value + "'"}));
        case Given::Form::kValue:
          if (g.info.check == nullptr) break;
          if (auto refusal = g.info.check(display, g.value)) {
            return fault(error_at(chain, deepest, refusal->message));
          }
          break;
      }
    }
    return std::nullopt;
  }

  void add_level(CLI::App& app, const CommandNode& node) {
    Level level{&app, &node, {}, nullptr};
    auto add = [&](const OptionInfo& info, bool global) {
      CLI::Option* opt = nullptr;
      if (info.occurrence == Occurrence::kFlag) {
        opt = app.add_flag(std::string(info.long_name));
      } else {
        opt = app.add_option(std::string(info.long_name));
        opt->expected(1)->allow_extra_args(false)->multi_option_policy(
            CLI::MultiOptionPolicy::TakeAll);
        if (info.occurrence == Occurrence::kRequired) opt->required();
      }
      opt->description(std::string(info.help));
      if (global) opt->group("Cli");
      level.options.emplace_back(opt, info);
    };
    for (const OptionInfo& info : node.options) add(info, false);
    for (const OptionInfo& info : global_options()) add(info, true);
    for (const CommandNode& child : node.children) {
      CLI::App* sub = app.add_subcommand(std::string(child.name), std::string(child.about));
      add_level(*sub, child);
    }
    if (!node.is_leaf()) {
      app.require_subcommand(1);
      level.help = app.add_subcommand(std::string(kHelpCommand), std::string(kHelpAbout));
      level.help->prefix_command();
    }
    levels_.emplace(&app, std::move(level));
  }

  // The root, then each selected subcommand down to the deepest.
  std::vector<const Level*> selected_chain() const {
    std::vector<const Level*> chain;
    const CLI::App* app = root_.get();
    while (app != nullptr) {
      const auto found = levels_.find(app);
      if (found == levels_.end()) break;  // the help subcommand
      chain.push_back(&found->second);
      const auto subs = app->get_subcommands();
      app = subs.empty() ? nullptr : subs.front();
    }
    return chain;
  }

  std::vector<std::string> path_of(const std::vector<const Level*>& chain,
                                   std::size_t depth) const {
    std::vector<std::string> path{settings_.program};
    for (std::size_t i = 1; i <= depth && i < chain.size(); ++i) {
      path.emplace_back(chain[i]->node->name);
    }
    return path;
  }

  std::string help_of(const Level* level, bool colour) const {
    const auto chain = selected_chain();
    std::size_t depth = 0;
    while (depth < chain.size() && chain[depth] != level) ++depth;
    return help_text(*level->node, path_of(chain, depth), colour);
  }

  ParserExit error_exit(const std::vector<std::string>& path, const CommandNode& node,
                        std::string_view message, const std::vector<std::string>& tips) const {
    const bool colour = settings_.colour_err;
    // A word of the command line (a path, an unknown argument) may hold any bytes; the message
    // shows those that are not UTF-8 as U+FFFD, as result lines show paths.
    std::string err = style("error:", "1;31", colour) + " " + lossy_utf8(message) + "\n";
    if (!tips.empty()) {
      err += "\n";
      for (const std::string& tip : tips)
        err += "  " + style("tip:", "32", colour) + " " + lossy_utf8(tip) + "\n";
    }
    err += "\n" + usage_line(node, path, colour) + "\n\nFor more information, try '--help'.\n";
    return ParserExit{2, {}, std::move(err)};
  }

  ParserExit error_at(const std::vector<const Level*>& chain, std::size_t depth,
                      std::string_view message, const std::vector<std::string>& tips = {}) const {
    return error_exit(path_of(chain, depth), *chain[depth]->node, message, tips);
  }

  // An argument the command does not know, with the similar names it does know.
  ParserExit unknown_argument(const std::vector<const Level*>& chain, std::size_t depth,
                              const std::string& word) const {
    const Level& level = *chain[depth];
    std::vector<std::string> tips;
    if (word.starts_with("-")) {
      std::vector<std::string> names;
      for (const auto& [opt, info] : level.options) names.emplace_back(info.long_name);
      names.emplace_back("--help");
      const std::string name = word.substr(0, word.find('='));
      for (const std::string& s : similar_names(name, names)) {
        tips.push_back("a similar argument exists: '" + s + "'");
      }
      return error_at(chain, depth, "unexpected argument '" + word + "' found", tips);
    }
    if (level.node->is_leaf()) {
      return error_at(chain, depth, "unexpected argument '" + word + "' found");
    }
    std::vector<std::string> names;
    for (const CommandNode& child : level.node->children) names.emplace_back(child.name);
    names.emplace_back(kHelpCommand);
    for (const std::string& s : similar_names(word, names)) {
      tips.push_back("a similar subcommand exists: '" + s + "'");
    }
    return error_at(chain, depth, "unrecognized subcommand '" + word + "'", tips);
  }

  // The first argument that some selected command could not place, and where.
  std::optional<std::pair<std::size_t, std::string>> first_unknown(
      const std::vector<const Level*>& chain) const {
    for (std::size_t depth = 0; depth < chain.size(); ++depth) {
      const auto left = chain[depth]->app->remaining(false);
      if (!left.empty()) return std::pair{depth, left.front()};
    }
    return std::nullopt;
  }

  // The earlier on the line of a word that no command could place and of an option's fault.
  std::optional<ParserExit> first_refusal(const std::vector<const Level*>& chain,
                                          const Prepared& line) const {
    auto unknown = first_unknown(chain);
    auto fault = first_fault(chain, line.given);
    if (unknown && fault) {
      // The library names the word, not its place: the first loose word that reads the same.
      const auto found = std::find_if(line.loose.begin(), line.loose.end(), [&](const auto& loose) {
        return loose.second == unknown->second;
      });
      if (found != line.loose.end() && found->first > fault->first) unknown.reset();
    }
    if (unknown) return unknown_argument(chain, unknown->first, unknown->second);
    if (fault) return std::move(fault->second);
    return std::nullopt;
  }

  ParserExit refused(const CLI::ParseError& e, const Prepared& line) const {
    const auto chain = selected_chain();
    if (auto refusal = first_refusal(chain, line)) return std::move(*refusal);
    const Level& deepest = *chain.back();
    const bool missing_subcommand =
        !deepest.node->is_leaf() && deepest.app->get_subcommands().empty();
    if (missing_subcommand) {
      // A command followed by nothing at all asks for its help; anything after it (an option)
      // makes this an ordinary refusal.
      if (consumed_nothing(deepest)) {
        return ParserExit{2, {}, help_of(&deepest, settings_.colour_err)};
      }
      return error_at(chain, chain.size() - 1, kMissingSubcommandMessage);
    }
    return error_at(chain, chain.size() - 1, e.what());
  }

  bool consumed_nothing(const Level& level) const {
    for (const auto& [opt, info] : level.options) {
      if (opt->count() > 0) return false;
    }
    // The root is reached here only with arguments (an empty command line is handled first).
    return level.app != root_.get();
  }

  std::variant<Cli, ParserExit> accepted(const Prepared& line) const {
    const auto chain = selected_chain();
    // The help subcommand: the help of the command its words name.
    const Level& deepest = *chain.back();
    if (deepest.help != nullptr && !deepest.app->get_subcommands().empty() &&
        deepest.app->get_subcommands().front() == deepest.help) {
      const CommandNode* node = deepest.node;
      std::vector<std::string> path = path_of(chain, chain.size() - 1);
      for (const std::string& word : deepest.help->remaining()) {
        const CommandNode* next = node->child(word);
        if (next == nullptr) {
          return error_exit(path, *node, "unrecognized subcommand '" + word + "'", {});
        }
        node = next;
        path.push_back(word);
      }
      return ParserExit{0, help_text(*node, path, settings_.colour_out), {}};
    }
    if (auto refusal = first_refusal(chain, line)) return std::move(*refusal);

    Cli cli{std::filesystem::path(std::string(kDefaultDir)), false, WorkspaceInit{}};
    std::optional<std::string> dir_raw;
    std::shared_ptr<Matches> top = std::make_shared<Matches>();
    Matches* current = top.get();
    for (std::size_t depth = 0; depth < chain.size(); ++depth) {
      const Level& level = *chain[depth];
      const std::size_t own = level.node->options.size();
      for (std::size_t i = 0; i < level.options.size(); ++i) {
        const auto& [opt, info] = level.options[i];
        const std::size_t count = opt->count();
        if (i >= own) {
          // A global option: the deepest occurrence decides.
          if (count == 0) continue;
          if (info.long_name == "--dir") dir_raw = opt->results().front();
          if (info.long_name == "--json") cli.json = true;
          continue;
        }
        std::vector<std::string> values;
        if (info.occurrence == Occurrence::kFlag) {
          values.emplace_back(count > 0 ? "true" : "false");
        } else if (count > 0) {
          values = opt->results();
        } else if (info.occurrence == Occurrence::kDefault) {
          values.emplace_back(info.default_text);
        } else {
          continue;
        }
        current->values.emplace(std::string(info.id), std::move(values));
      }
      if (depth + 1 < chain.size()) {
        current->subcommand_name = std::string(chain[depth + 1]->node->name);
        current->subcommand = std::make_shared<Matches>();
        current = current->subcommand.get();
      }
    }
    if (dir_raw) {
      auto dir = parse_path("--dir <DIR>", *dir_raw);
      if (!dir) return error_at(chain, chain.size() - 1, dir.error().message);
      cli.dir = std::move(*dir);
    }
    auto command = from_arg_matches(*top);
    if (!command) return error_at(chain, chain.size() - 1, command.error().message);
    cli.command = std::move(*command);
    return cli;
  }

  ParseSettings settings_;
  CommandNode tree_;
  std::unique_ptr<CLI::App> root_;
  std::map<const CLI::App*, Level> levels_;
};

const CommandNode* CommandNode::child(std::string_view word) const {
  for (const CommandNode& c : children) {
    if (c.name == word) return &c;
  }
  return nullptr;
}

const std::vector<OptionInfo>& global_options() {
  static const std::vector<OptionInfo> kGlobals = {
      {"--dir", "dir", "DIR", Occurrence::kDefault, kDefaultDir, kDirHelp,
       &check_value<std::filesystem::path>},
      {"--json", "json", {}, Occurrence::kFlag, {}, kJsonHelp},
  };
  return kGlobals;
}

CommandNode command_tree() {
  CommandNode root{kProgramName, kAbout, "Cli", {}, {}};
  for_each_alternative<Commands>([&]<class T>() {
    if constexpr (GroupCommand<T>) {
      root.children.push_back(group_node<T>());
    } else {
      root.children.push_back(leaf_node<T>());
    }
  });
  return root;
}

ArgResult<Commands> from_arg_matches(const Matches& root) {
  return extract_variant<Commands>(root);
}

std::string help_text(const CommandNode& node, std::span<const std::string> path, bool colour) {
  std::string out;
  if (!node.about.empty()) out += std::string(node.about) + "\n\n";
  out += usage_line(node, path, colour) + "\n";
  const bool root = path.size() <= 1;
  if (!node.is_leaf()) {
    std::vector<HelpRow> rows;
    for (const CommandNode& child : node.children) {
      rows.push_back({std::string(child.name), std::string(child.about)});
    }
    rows.push_back({std::string(kHelpCommand), std::string(kHelpAbout)});
    append_rows(out, "Commands", rows, colour);
  }
  std::vector<HelpRow> own;
  for (const OptionInfo& opt : node.options) own.push_back(option_row(opt));
  if (!node.group.empty()) append_rows(out, node.group, own, colour);
  std::vector<HelpRow> rest;
  if (node.group.empty()) rest = own;
  std::vector<HelpRow> globals;
  for (const OptionInfo& opt : global_options()) globals.push_back(option_row(opt));
  if (root) {
    append_rows(out, "Cli", globals, colour);
  } else {
    rest.insert(rest.end(), globals.begin(), globals.end());
  }
  rest.push_back({"-h, --help", "Print help"});
  if (root) rest.push_back({"-V, --version", "Print version"});
  append_rows(out, "Options", rest, colour);
  return out;
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> similar_names(std::string_view word,
                                       const std::vector<std::string>& candidates) {
  std::vector<std::pair<std::size_t, std::string>> close;
  for (const std::string& candidate : candidates) {
    const std::size_t d = edit_distance(word, candidate);
    // Close means a slip or two, and never most of the word.
    if (d <= 2 && d * 2 < std::max(word.size(), candidate.size())) close.emplace_back(d, candidate);
  }
  std::stable_sort(close.begin(), close.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (auto& [d, name] : close) out.push_back(std::move(name));
  return out;
}

CommandLineParser::CommandLineParser(ParseSettings settings)
    : parser_(std::make_unique<Parser>(std::move(settings))) {}

CommandLineParser::~CommandLineParser() = default;
CommandLineParser::CommandLineParser(CommandLineParser&&) noexcept = default;
CommandLineParser& CommandLineParser::operator=(CommandLineParser&&) noexcept = default;

std::variant<Cli, ParserExit> CommandLineParser::parse(std::span<const std::string> args) {
  return parser_->parse(args);
}

std::variant<Cli, ParserExit> parse_command_line(std::span<const std::string> args,
                                                 const ParseSettings& settings) {
  return CommandLineParser(settings).parse(args);
}

}  // namespace casewardenctl::cli
