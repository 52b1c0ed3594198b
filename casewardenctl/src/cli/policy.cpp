// The policy commands: install and show.

#include <cstdio>
#include <string>
#include <utility>

#include "casewarden/contracts/policy.hpp"
#include "casewardenctl/cli/run.hpp"
#include "casewardenctl/store/fs.hpp"
#include "casewardenctl/store/ruleset.hpp"
#include "keelstone/contracts/text.hpp"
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

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The rule id as the terminal will show it. The ruleset came from an untrusted file, so a
// control character (an escape sequence, a carriage return) must not reach the terminal, where
// it could repaint the line under review; it is written as the debug form writes it. Everything
// else, quotes and backslashes included, stays as it is.
std::string visible_rule_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (std::size_t pos = 0; pos < id.size();) {
    const keelstone::contracts::Utf8Char ch = keelstone::contracts::decode_utf8(id, pos);
    if (ch.valid && is_control(ch.code_point)) {
      switch (ch.code_point) {
        case U'\0':
          out += "\\0";
          break;
        case U'\t':
          out += "\\t";
          break;
        case U'\r':
          out += "\\r";
          break;
        case U'\n':
          out += "\\n";
          break;
        default: {
          char digits[8];
          std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(ch.code_point));
          out += "\\u{";
          out += digits;
          out += '}';
        }
      }
    } else {
      out.append(id, pos, ch.size);
    }
    pos += ch.size;
  }
  return out;
}

std::string rule_line(const cc::PolicyRule& rule) {
  using keelstone::json::display_name;
  using keelstone::json::display_optional;
  return "  " + pad(visible_rule_id(rule.rule_id), 16) +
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
