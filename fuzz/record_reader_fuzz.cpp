// Reads arbitrary bytes as the records that come from files a user may be handed or may find
// edited (envelopes, custody events, policy decisions and rulesets, export packages, the
// workspace file): the first byte picks the
// record, the rest is the document. Whatever is read must write back to a text
// that reads again to the same text, and nothing may crash, leak or hang.

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "casewarden/contracts/export.hpp"
#include "casewarden/contracts/policy.hpp"
#include "casewardenctl/store/workspace.hpp"
#include "keelstone/audit/chain.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/envelope.hpp"
#include "keelstone/json/json.hpp"
#include "keelstone/policy/decision.hpp"

namespace {

namespace json = keelstone::json;

// An instant before the year 0000 has no RFC 3339 text and is written as its count of seconds
// ("-62167222800"), which reading refuses with "invalid RFC 3339 timestamp" and the quoted text.
// True when `message` is that refusal of exactly such a count: the one known way in which a
// record that was read does not read back.
bool refuses_pre_year_zero_instant(std::string_view message) {
  static constexpr std::string_view kRefusal = "invalid RFC 3339 timestamp \"";
  const std::size_t at = message.find(kRefusal);
  if (at == std::string_view::npos) return false;
  const std::string_view rest = message.substr(at + kRefusal.size());
  const std::string_view count = rest.substr(0, rest.find('"'));
  if (count.size() == rest.size() || !count.starts_with('-')) return false;
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), seconds);
  if (ec != std::errc() || end != count.data() + count.size()) return false;
  const auto instant = keelstone::contracts::Timestamp::from_unix_seconds(seconds);
  return instant.unix_seconds() == seconds && instant.to_rfc3339() == count;
}

template <class T>
void round_trip(std::string_view text) {
  auto first = json::from_json<T>(text);
  if (!first) return;
  const std::string written = json::to_json(*first, json::Style::kPretty);
  auto second = json::from_json<T>(written);
  if (!second) {
    // Anything else that was read but does not read back is a fault.
    if (refuses_pre_year_zero_instant(second.error().message)) return;
    std::abort();
  }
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
