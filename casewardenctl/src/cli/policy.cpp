// The policy commands. Not carried out by this build yet: each refuses with kNotBuiltMessage.

#include <string>

#include "casewardenctl/cli/run.hpp"

namespace casewardenctl::cli {

CliResult<void> run(const PolicyInstall& /*cmd*/, Context& /*ctx*/) {
  return std::unexpected(CliError::message_error(std::string(kNotBuiltMessage)));
}

CliResult<void> run(const PolicyShow& /*cmd*/, Context& /*ctx*/) {
  return std::unexpected(CliError::message_error(std::string(kNotBuiltMessage)));
}

}  // namespace casewardenctl::cli
