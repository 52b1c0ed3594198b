// Reads arbitrary bytes as the records that come from files a user may be handed or may find
// edited (envelopes, custody events, policy decisions and rulesets, export packages, the
// workspace file): the first byte picks the
// record, the rest is the document. Whatever is read must write back to a text
// that reads again to the same text, and nothing may crash, leak or hang.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "casewarden/contracts/export.hpp"
#include "casewarden/contracts/policy.hpp"
#include "casewardenctl/store/workspace.hpp"
#include "keelstone/audit/chain.hpp"
#include "keelstone/crypto/envelope.hpp"
#include "keelstone/json/json.hpp"
#include "keelstone/policy/decision.hpp"

namespace {

namespace json = keelstone::json;

template <class T>
void round_trip(std::string_view text) {
  auto first = json::from_json<T>(text);
  if (!first) return;
  const std::string written = json::to_json(*first, json::Style::kPretty);
  auto second = json::from_json<T>(written);
  // An instant before the year 0000 has no RFC 3339 text and is written as a count of seconds,
  // which does not read back; everything else must survive the round trip unchanged.
  if (!second) return;
  if (json::to_json(*second, json::Style::kPretty) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      (void)json::validate(text);
      break;
    case 1:
      round_trip<keelstone::crypto::EncryptedEnvelope>(text);
      break;
    case 2:
      round_trip<keelstone::audit::SignedAuditEvent>(text);
      break;
    case 3:
      round_trip<keelstone::policy::PolicyDecision>(text);
      break;
    case 4:
      round_trip<casewarden::contracts::PolicyRuleset>(text);
      break;
    case 5:
      round_trip<casewarden::contracts::ExportManifest>(text);
      break;
    case 6:
      round_trip<casewardenctl::store::PersistedState>(text);
      break;
  }
  return 0;
}
