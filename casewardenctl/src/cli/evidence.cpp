// The evidence commands. Not carried out by this build yet: each refuses with kNotBuiltMessage.

#include <string>

#include "casewardenctl/cli/run.hpp"

namespace casewardenctl::cli {

CliResult<void> run(const EvidenceImport& /*cmd*/, Context& /*ctx*/) {
  return std::unexpected(CliError::message_error(std::string(kNotBuiltMessage)));
}

CliResult<void> run(const EvidenceList& /*cmd*/, Context& /*ctx*/) {
  return std::unexpected(CliError::message_error(std::string(kNotBuiltMessage)));
}

CliResult<void> run(const EvidenceVerify& /*cmd*/, Context& /*ctx*/) {
  return std::unexpected(CliError::message_error(std::string(kNotBuiltMessage)));
}

CliResult<void> run(const EvidenceCustody& /*cmd*/, Context& /*ctx*/) {
  return std::unexpected(CliError::message_error(std::string(kNotBuiltMessage)));
}

}  // namespace casewardenctl::cli
