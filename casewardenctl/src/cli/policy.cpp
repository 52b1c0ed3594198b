// The policy commands: install and show.

#include <string>
#include <utility>

#include "casewarden/contracts/policy.hpp"
#include "casewardenctl/cli/run.hpp"
#include "casewardenctl/store/fs.hpp"
#include "casewardenctl/store/read_file.hpp"
#include "casewardenctl/store/ruleset.hpp"
#include "keelstone/contracts/debug_quote.hpp"
#include "keelstone/error/try.hpp"
#include "keelstone/json/enumeration.hpp"
#include "keelstone/json/json.hpp"
#include "keelstone/policy/enums.hpp"

namespace casewardenctl::cli {

namespace cc = casewarden::contracts;

namespace {

constexpr std::string_view kNoRulesetNotice =
    "no policy ruleset installed \u2014 every source-identity reveal and export request "
    "currently fails closed (NotApplicable)\n";

std::string rule_line(const cc::PolicyRule& rule) {
  using keelstone::json::display_name;
  using keelstone::json::display_optional;
  // The ruleset came from an untrusted file: a control character in a rule id (an escape
  // sequence, a carriage return) must not reach the terminal, where it could repaint the line
  // under review.
  return "  " + pad(keelstone::contracts::debug_escape_controls(rule.rule_id), 16) +
         " action=" + pad(cc::action_name(rule.action), 24) + " sensitivity=[" +
         display_optional(rule.min_sensitivity) + ".." + display_optional(rule.max_sensitivity) +
         "] actor=" + display_optional(rule.actor_type) +
         " effect=" + std::string(display_name(rule.effect)) + "\n";
}

}  // namespace

CliResult<void> run(const PolicyInstall& cmd, Context& ctx) {
  auto text = store::read_file(cmd.file);
  if (!text) return std::unexpected(CliError::io(text.error()));
  auto ruleset = keelstone::json::from_json<cc::PolicyRuleset>(*text);
  if (!ruleset) {
    return std::unexpected(
        CliError::message_error("policy ruleset failed to parse: " + ruleset.error().message));
  }
  if (auto valid = ruleset->validate(); !valid) {
    return std::unexpected(
        CliError::message_error("policy ruleset failed validation: " + valid.error().message()));
  }
  const std::string line = "policy ruleset installed: id=" + ruleset->ruleset_id.to_string() +
                           " version=" + std::to_string(ruleset->version) +
                           " rules=" + std::to_string(ruleset->rules.size()) + "\n";
  store::PersistedState& state = ctx.state();
  // The ruleset key is derived from whatever passphrase is given; a mistyped one would install a
  // ruleset that never verifies under the real one, failing every later reveal and export.
  KEELSTONE_TRY(check_passphrase(state, ctx.passphrase()));
  KEELSTONE_TRY(store::install_ruleset(state, ctx.passphrase(), std::move(*ruleset)));
  return ctx.print(line);
}

CliResult<void> run(const PolicyShow& /*cmd*/, Context& ctx) {
  KEELSTONE_TRY_ASSIGN(cc::PolicyRuleset ruleset,
                       store::verify_installed_ruleset(ctx.state(), ctx.passphrase()));
  if (ruleset.rules.empty()) return ctx.print(kNoRulesetNotice);
  KEELSTONE_TRY(ctx.print("policy ruleset " + ruleset.ruleset_id.to_string() + " v" +
                          std::to_string(ruleset.version) + " \u2014 " +
                          std::to_string(ruleset.rules.size()) + " rule(s)\n"));
  for (const cc::PolicyRule& rule : ruleset.rules) KEELSTONE_TRY(ctx.print(rule_line(rule)));
  return {};
}

}  // namespace casewardenctl::cli
