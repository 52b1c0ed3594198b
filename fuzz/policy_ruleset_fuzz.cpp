// Reads arbitrary bytes as a policy ruleset file, the way `policy install` does, and validates
// it. The ruleset must write back to a text that reads to the same ruleset with the same
// verdict, and signing what was accepted must give an envelope that verifies and survives its
// own round trip, as installing and later showing it does.

#include <cstddef>
#include <cstdint>
#include <string>

#include "casewarden/contracts/policy.hpp"
#include "casewardenctl/store/ruleset.hpp"
#include "casewardenctl/store/workspace.hpp"
#include "keelstone/crypto/sign.hpp"
#include "keelstone/json/json.hpp"
#include "round_trip.hpp"

namespace {

namespace store = casewardenctl::store;
using casewarden::contracts::PolicyRuleset;
using casewarden_fuzz::require;

// Signs as install_ruleset does, but with a fixed key instead of one derived from a passphrase,
// which would cost an Argon2id run per input.
void sign_and_check(const PolicyRuleset& ruleset) {
  static const keelstone::crypto::SigningKey key = keelstone::crypto::SigningKey::generate();
  const auto now = keelstone::contracts::Timestamp::now();
  const auto associated = store::ruleset_associated_data();
  auto signed_ruleset = store::SignedRuleset::sign(ruleset, keelstone::contracts::KeyId::new_id(),
                                                   key, now, associated);
  require(signed_ruleset.has_value());
  require(signed_ruleset->verify(key.verifying_key(), now, associated).has_value());
  auto stored = casewarden_fuzz::written_form_reads_back(
      *signed_ruleset, casewarden_fuzz::pretty<store::SignedRuleset>);
  require(stored.has_value());
  require(stored->verify(key.verifying_key(), now, associated).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ruleset = keelstone::json::from_json<PolicyRuleset>(casewarden_fuzz::as_text(data, size));
  if (!ruleset) return 0;
  const bool valid = ruleset->validate().has_value();
  auto again =
      casewarden_fuzz::written_form_reads_back(*ruleset, casewarden_fuzz::pretty<PolicyRuleset>);
  if (!again) return 0;
  require(again->validate().has_value() == valid);
  if (valid) sign_and_check(*again);
  return 0;
}
