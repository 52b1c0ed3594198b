#pragma once

// The protected source registry's record: a source of information within one case, known in
// clear only by its label, its real identity (when one was recorded) kept sealed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "casewarden/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/envelope.hpp"
#include "keelstone/error/variant_error.hpp"
#include "keelstone/json/json.hpp"

namespace casewarden::contracts {

// The alternatives of SourceLabelError, named through it.
namespace source_label_error {
// Nothing but white space (or nothing at all).
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
// Longer than SourceLabel::kMaxBytes; `length` is the refused text's length in bytes.
struct TooLong {
  std::size_t length;
  friend bool operator==(const TooLong&, const TooLong&) = default;
};
}  // namespace source_label_error

// Why a text was refused as a source label.
class SourceLabelError
    : public keelstone::error::VariantError<SourceLabelError, source_label_error::Empty,
                                            source_label_error::TooLong> {
 public:
  using Empty = source_label_error::Empty;
  using TooLong = source_label_error::TooLong;

  using VariantError::VariantError;

  // "source label must not be empty" or "source label too long: N bytes (max 128)".
  [[nodiscard]] std::string message() const;
};

// The clear name of a source: a text of at most 128 bytes of UTF-8 that holds something other
// than white space. The text is kept exactly as given, surrounding white space included.
class SourceLabel {
 public:
  static constexpr std::size_t kMaxBytes = 128;

  // Takes the text over. Refuses, in this order: Empty when nothing is left once Unicode
  // White_Space is trimmed from both ends; TooLong when the untrimmed text is longer than 128
  // bytes. On a refusal the text is dropped.
  [[nodiscard]] static std::expected<SourceLabel, SourceLabelError> try_from(std::string text);

  // The text as given.
  [[nodiscard]] const std::string& as_str() const { return text_; }

  friend bool operator==(const SourceLabel&, const SourceLabel&) = default;
  friend std::ostream& operator<<(std::ostream& os, const SourceLabel& label) {
    return os << label.text_;
  }

 private:
  explicit SourceLabel(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

// JSON: a string holding the text. Reading passes it through SourceLabel::try_from; a refusal
// fails the read with the label error's message.
[[nodiscard]] keelstone::json::Result<SourceLabel> json_read(keelstone::json::Input& in,
                                                             keelstone::json::As<SourceLabel>);
void json_write(keelstone::json::Sink& out, const SourceLabel& label);

// The kind of a source. Listings print it by its display name, "PublicDocument"
// (json::display_name).
enum class SourceType : std::uint8_t {
  kHuman,
  kPublicDocument,
  kOfficialRecord,
  kWebsite,
  kDataset,
  kInterview,
  kSensorRecord,
  kInternalSystem,
  kAnonymousSubmission,
  kUnknown,
};

// How far a source has been verified. A new source is unverified; nothing changes it.
enum class VerificationState : std::uint8_t {
  kUnverified,
  kPartiallyVerified,
  kVerified,
  kContradicted,
  kDisputed,
  kRevoked,
  kUnknown,
};

// The analyst's rating of a source's reliability.
enum class ReliabilityRating : std::uint8_t {
  kUnknown,
  kUsuallyReliable,
  kMixed,
  kUnreliable,
  kOfficialButUnverified,
  kAnonymous,
  kProtectedSource,
};

// The risk to a source.
enum class RiskLevel : std::uint8_t {
  kLow,
  kMedium,
  kHigh,
  kCritical,
};

// JSON words, in declaration order; reading matches them exactly, case included.
constexpr std::array<std::string_view, 10> json_words(SourceType /*unused*/) {
  return {
      "human",         "public_document", "official_record",      "website", "dataset", "interview",
      "sensor_record", "internal_system", "anonymous_submission", "unknown"};
}
constexpr std::array<std::string_view, 7> json_words(VerificationState /*unused*/) {
  return {"unverified", "partially_verified", "verified", "contradicted", "disputed", "revoked",
          "unknown"};
}
constexpr std::array<std::string_view, 7> json_words(ReliabilityRating /*unused*/) {
  return {"unknown",   "usually_reliable", "mixed", "unreliable", "official_but_unverified",
          "anonymous", "protected_source"};
}
constexpr std::array<std::string_view, 4> json_words(RiskLevel /*unused*/) {
  return {"low", "medium", "high", "critical"};
}
using keelstone::json::PrintTo;

// One registered source. Nothing changes a source once it is stored; `revoked_at` and
// `notes_encrypted` are kept as read.
struct Source {
  SourceId id;
  CaseId case_id;
  SourceLabel source_label;
  // The real identity, sealed under the purpose "source-identity"; absent when none was given.
  std::optional<keelstone::crypto::EncryptedEnvelope> identity_sealed;
  SourceType source_type;
  VerificationState verification_state;
  ReliabilityRating reliability_rating;
  RiskLevel risk_level;
  keelstone::contracts::Timestamp created_at;
  keelstone::contracts::Timestamp updated_at;  // equal to created_at
  // A source that has it is revoked: its identity may not be revealed.
  std::optional<keelstone::contracts::Timestamp> revoked_at;
  std::optional<keelstone::crypto::EncryptedEnvelope> notes_encrypted;

  // Written with every key but the absent optional ones; read from an object, or from an array
  // of 10 to 12 values (identity_sealed keeps its place, null when absent).
  static constexpr std::string_view kJsonName = "Source";
  static constexpr auto json_fields() {
    namespace json = keelstone::json;
    return std::tuple{json::required("id", &Source::id),
                      json::required("case_id", &Source::case_id),
                      json::required("source_label", &Source::source_label),
                      json::optional("identity_sealed", &Source::identity_sealed),
                      json::required("source_type", &Source::source_type),
                      json::required("verification_state", &Source::verification_state),
                      json::required("reliability_rating", &Source::reliability_rating),
                      json::required("risk_level", &Source::risk_level),
                      json::required("created_at", &Source::created_at),
                      json::required("updated_at", &Source::updated_at),
                      json::optional("revoked_at", &Source::revoked_at),
                      json::optional("notes_encrypted", &Source::notes_encrypted)};
  }
};

}  // namespace casewarden::contracts
