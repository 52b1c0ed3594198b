#pragma once

// Redaction markers: which field of an evidence item a redaction overlay covers, why, and by
// whom. A marker records a decision; nothing here alters evidence bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/json/json.hpp"

namespace keelstone::redaction {

// People are shown a reason by its display name ("PersonalData", "SubjectRequest";
// json::display_name), never by its JSON word.
enum class RedactionReason : std::uint8_t {
  kPersonalData,
  kSecret,
  kLocation,
  kUserContent,
  kPolicyRequired,
  kSubjectRequest,  // an erasure request of the data subject
  kAudienceRestricted,
  kOversized,
};

// The JSON words, in declaration order. Reading matches them exactly, case included.
constexpr std::array<std::string_view, 8> json_words(RedactionReason /*unused*/) {
  return {"personal_data",       "secret",          "location",
          "user_content",        "policy_required", "subject_request",
          "audience_restricted", "oversized"};
}

using json::PrintTo;

struct RedactionMarker {
  std::string field_path;  // free form; no rule applies to it
  RedactionReason reason;
  std::optional<contracts::PolicyId> redaction_policy_id;
  std::optional<contracts::Timestamp> applied_at;
  std::optional<contracts::IdentityId> applied_by;

  friend bool operator==(const RedactionMarker&, const RedactionMarker&) = default;

  // Absent optional fields are left out of the JSON and of the canonical form alike; the array
  // form holds two to five values.
  static constexpr std::string_view kJsonName = "RedactionMarker";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("field_path", &RedactionMarker::field_path),
        json::required("reason", &RedactionMarker::reason),
        json::optional("redaction_policy_id", &RedactionMarker::redaction_policy_id),
        json::optional("applied_at", &RedactionMarker::applied_at),
        json::optional("applied_by", &RedactionMarker::applied_by),
    };
  }
};

// The markers of one item, in the order they were added; duplicates are allowed. A thin class
// over std::vector rather than a bare alias, so that the list operations read as members
// (`markers.push(m)`, `markers.contains_erasure()`) and the JSON form is fixed in one place: a
// plain JSON array of markers ("[]" when empty, where a record writes it at all). Records that
// hold a list declare it `json::defaulted`, which leaves it out when empty and refuses null.
class RedactionMarkers {
 public:
  using const_iterator = std::vector<RedactionMarker>::const_iterator;

  RedactionMarkers() = default;
  explicit RedactionMarkers(std::vector<RedactionMarker> markers) : markers_(std::move(markers)) {}

  // Appends the marker at the end.
  void push(RedactionMarker marker);

  // True when any marker's reason is kSubjectRequest; false for an empty list.
  [[nodiscard]] bool contains_erasure() const;

  [[nodiscard]] bool empty() const { return markers_.empty(); }
  [[nodiscard]] std::size_t size() const { return markers_.size(); }
  [[nodiscard]] const RedactionMarker& operator[](std::size_t i) const { return markers_[i]; }
  [[nodiscard]] const_iterator begin() const { return markers_.begin(); }
  [[nodiscard]] const_iterator end() const { return markers_.end(); }
  [[nodiscard]] const std::vector<RedactionMarker>& items() const { return markers_; }

  friend bool operator==(const RedactionMarkers&, const RedactionMarkers&) = default;

 private:
  std::vector<RedactionMarker> markers_;
};

// JSON hooks of RedactionMarkers: a plain array of markers; anything else (null included) is
// refused as "invalid type: ..., expected a sequence".
[[nodiscard]] json::Result<RedactionMarkers> json_read(json::Input& in,
                                                       json::As<RedactionMarkers> /*unused*/);
void json_write(json::Sink& out, const RedactionMarkers& markers);

}  // namespace keelstone::redaction
