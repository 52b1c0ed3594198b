// Splits arbitrary bytes into an argument vector (a zero byte ends each argument; no bytes, no
// arguments) and parses it the way the program's entry does, through the command tree and the
// extraction into the typed command, without running anything. The parse must not throw or
// crash, must end with status 0 or 2 when it yields no command, must say why on standard error
// when it refuses, and must give the same outcome again with colour switched on (colour changes
// only the look). The parsers are kept between inputs, as building the command tree is most of
// the cost of a parse; every so often a fresh parser must agree with the kept one exactly.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "casewardenctl/cli/parse.hpp"
#include "round_trip.hpp"

namespace {

namespace cli = casewardenctl::cli;
using casewarden_fuzz::require;

// The status and the typed command, without the texts that colour changes.
bool same_outcome(const std::variant<cli::Cli, cli::ParserExit>& a,
                  const std::variant<cli::Cli, cli::ParserExit>& b) {
  if (a.index() != b.index()) return false;
  if (const auto* cli_a = std::get_if<cli::Cli>(&a)) return *cli_a == std::get<cli::Cli>(b);
  return std::get<cli::ParserExit>(a).status == std::get<cli::ParserExit>(b).status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty()) args.push_back(std::move(current));

  // One parser of each kind for the whole run: a parse must not depend on what earlier ones
  // left behind, which the comparison below checks across inputs too.
  static cli::CommandLineParser plain_parser;
  static cli::CommandLineParser coloured_parser(
      cli::ParseSettings{.colour_out = true, .colour_err = true});
  const auto plain = plain_parser.parse(args);
  if (const auto* exit = std::get_if<cli::ParserExit>(&plain)) {
    require(exit->status == 0 || exit->status == 2);
    if (exit->status == 2) require(!exit->err.empty());
  }
  // Colour changes only the look; and a fresh parser agrees with the kept ones now and then.
  require(same_outcome(coloured_parser.parse(args), plain));
  static unsigned runs = 0;
  if (++runs % 64 == 0) require(cli::parse_command_line(args) == plain);
  return 0;
}
