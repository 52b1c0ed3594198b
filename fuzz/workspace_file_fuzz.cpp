// Reads arbitrary bytes as `workspace.json`, the way opening a workspace does, then does with the
// state what the commands do before they need the passphrase: look up the salt of every sealed
// field, recompute export hashes, check custody chains and the installed ruleset's signature.
// A state that was read must save to a text that reads back to the same state (the save form is
// a fixed point), and nothing may crash, leak or hang.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "casewarden/engine/export.hpp"
#include "casewardenctl/store/fields.hpp"
#include "casewardenctl/store/ruleset.hpp"
#include "casewardenctl/store/workspace.hpp"
#include "keelstone/crypto/sign.hpp"
#include "keelstone/json/json.hpp"
#include "round_trip.hpp"

namespace {

namespace store = casewardenctl::store;
using casewarden_fuzz::require;

void look_up_salt(const keelstone::crypto::EncryptedEnvelope& envelope) {
  (void)store::detail::find_field_salt(envelope.associated_data);
}

void use_state(const store::PersistedState& state) {
  static const keelstone::crypto::SigningKey key = keelstone::crypto::SigningKey::generate();
  const auto now = keelstone::contracts::Timestamp::now();

  look_up_salt(state.signing_key_sealed);
  for (const auto& c : state.cases) {
    look_up_salt(c.title_encrypted);
    if (c.summary_encrypted) look_up_salt(*c.summary_encrypted);
  }
  for (const auto& s : state.sources) {
    if (s.identity_sealed) look_up_salt(*s.identity_sealed);
  }
  for (const auto& e : state.evidence) {
    look_up_salt(e.title_encrypted);
    if (e.description_encrypted) look_up_salt(*e.description_encrypted);
  }
  for (const auto& c : state.claims) look_up_salt(c.statement_encrypted);
  for (const auto& m : state.exports) (void)casewarden::engine::verify_manifest(m);
  for (const auto& [id, log] : state.custody_logs) (void)log.verify(id, key.verifying_key());
  if (state.policy_ruleset) {
    const auto associated = store::ruleset_associated_data();
    // Signed under a key nobody else has: this must never verify.
    require(!state.policy_ruleset->verify(key.verifying_key(), now, associated));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto state =
      keelstone::json::from_json<store::PersistedState>(casewarden_fuzz::as_text(data, size));
  if (!state) return 0;
  use_state(*state);
  (void)casewarden_fuzz::written_form_reads_back(*state, store::state_to_json);
  return 0;
}
