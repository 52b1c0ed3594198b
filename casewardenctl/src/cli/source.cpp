// The source commands. Not carried out by this build yet: each refuses with kNotBuiltMessage.

#include <string>

#include "casewardenctl/cli/run.hpp"

namespace casewardenctl::cli {

CliResult<void> run(const SourceAdd& /*cmd*/, Context& /*ctx*/) {
  return std::unexpected(CliError::message_error(std::string(kNotBuiltMessage)));
}

CliResult<void> run(const SourceList& /*cmd*/, Context& /*ctx*/) {
  return std::unexpected(CliError::message_error(std::string(kNotBuiltMessage)));
}

CliResult<void> run(const SourceReveal& /*cmd*/, Context& /*ctx*/) {
  return std::unexpected(CliError::message_error(std::string(kNotBuiltMessage)));
}

}  // namespace casewardenctl::cli
