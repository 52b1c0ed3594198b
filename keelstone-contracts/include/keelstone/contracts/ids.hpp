#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "keelstone/json/codec.hpp"
#include "keelstone/json/input.hpp"
#include "keelstone/json/sink.hpp"

namespace keelstone::contracts {

using UuidBytes = std::array<std::uint8_t, 16>;

namespace detail {

// The UUID operations shared by every identifier type.
[[nodiscard]] UuidBytes new_uuid_v4();
[[nodiscard]] std::string uuid_to_string(const UuidBytes& bytes);
[[nodiscard]] std::string uuid_short_form(const UuidBytes& bytes);
[[nodiscard]] std::expected<UuidBytes, std::string> parse_uuid(std::string_view text);

}  // namespace detail

// An identifier wrapping one 128-bit UUID. `Tag` makes each identifier a type of its own (an
// EnvelopeId is never a KeyId) and names it: `static constexpr std::string_view kName`.
// Every 128-bit value is a valid identifier; there is no default (nil) identifier.
template <class Tag>
class TypedId {
 public:
  // A fresh random version-4 UUID (RFC 9562) from the operating system's random source.
  [[nodiscard]] static TypedId new_id() { return TypedId(detail::new_uuid_v4()); }

  // Wraps the given bytes as they are (no version or variant bits are set).
  [[nodiscard]] static TypedId from_bytes(const UuidBytes& bytes) { return TypedId(bytes); }

  // Reads any of the standard UUID text forms, hex digits in either case:
  //   32 hex digits                                   0123456789abcdef0123456789abcdef
  //   36 characters, hyphenated 8-4-4-4-12            01234567-89ab-cdef-0123-456789abcdef
  //   38 characters, the hyphenated form in braces    {01234567-89ab-cdef-0123-456789abcdef}
  //   45 characters, "urn:uuid:" (in lower case) and the hyphenated form
  // On failure, a message saying what was wrong and where, positions counted in characters from
  // 1, for example: invalid character "g" at position 3 of UUID: expected a hex digit.
  [[nodiscard]] static std::expected<TypedId, std::string> parse(std::string_view text) {
    auto bytes = detail::parse_uuid(text);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    return TypedId(*bytes);
  }

  // The display text: 36 characters, hyphenated, lower-case hex.
  [[nodiscard]] std::string to_string() const { return detail::uuid_to_string(bytes_); }

  // The first 8 lower-case hex digits followed by "…" (U+2026): 9 characters, 11 bytes.
  [[nodiscard]] std::string redacted() const { return detail::uuid_short_form(bytes_); }

  // The same text as redacted(), under the name the case-level identifiers use for it.
  [[nodiscard]] std::string short_form() const { return detail::uuid_short_form(bytes_); }

  // The type name and the short form in parentheses, as in CaseId(1a2b3c4d…).
  [[nodiscard]] std::string debug_form() const {
    return std::string(Tag::kName) + "(" + short_form() + ")";
  }

  [[nodiscard]] const UuidBytes& bytes() const { return bytes_; }

  // Ordered and compared by the 16 bytes.
  friend bool operator==(const TypedId&, const TypedId&) = default;
  friend auto operator<=>(const TypedId&, const TypedId&) = default;

  friend std::ostream& operator<<(std::ostream& os, const TypedId& id) {
    return os << id.to_string();
  }

 private:
  explicit TypedId(const UuidBytes& bytes) : bytes_(bytes) {}

  UuidBytes bytes_;
};

// JSON: a string holding the display text; any UUID text form is read.
template <class Tag>
[[nodiscard]] json::Result<TypedId<Tag>> json_read(json::Input& in, json::As<TypedId<Tag>>) {
  auto text = in.get_string();
  if (!text) return std::unexpected(std::move(text).error());
  auto id = TypedId<Tag>::parse(*text);
  if (!id) return std::unexpected(in.error(id.error()));
  return *id;
}

template <class Tag>
void json_write(json::Sink& out, const TypedId<Tag>& id) {
  out.string(id.to_string());
}

// Map keys: the display text.
template <class Tag>
[[nodiscard]] std::string json_key(const TypedId<Tag>& id) {
  return id.to_string();
}

template <class Tag>
[[nodiscard]] std::expected<TypedId<Tag>, std::string> json_parse_key(std::string_view text,
                                                                      json::As<TypedId<Tag>>) {
  return TypedId<Tag>::parse(text);
}

// The core identifiers.
struct TenantIdTag {
  static constexpr std::string_view kName = "TenantId";
};
struct WorkspaceIdTag {
  static constexpr std::string_view kName = "WorkspaceId";
};
struct DeviceIdTag {
  static constexpr std::string_view kName = "DeviceId";
};
struct IdentityIdTag {
  static constexpr std::string_view kName = "IdentityId";
};
struct ObjectIdTag {
  static constexpr std::string_view kName = "ObjectId";
};
struct EnvelopeIdTag {
  static constexpr std::string_view kName = "EnvelopeId";
};
struct KeyIdTag {
  static constexpr std::string_view kName = "KeyId";
};
struct PolicyIdTag {
  static constexpr std::string_view kName = "PolicyId";
};
struct BackupIdTag {
  static constexpr std::string_view kName = "BackupId";
};
struct NodeIdTag {
  static constexpr std::string_view kName = "NodeId";
};
struct AuditEventIdTag {
  static constexpr std::string_view kName = "AuditEventId";
};
struct ConfigIdTag {
  static constexpr std::string_view kName = "ConfigId";
};
struct DecisionIdTag {
  static constexpr std::string_view kName = "DecisionId";
};
struct CapabilityIdTag {
  static constexpr std::string_view kName = "CapabilityId";
};
struct SyncIdTag {
  static constexpr std::string_view kName = "SyncId";
};
struct PseudonymTag {
  static constexpr std::string_view kName = "Pseudonym";
};

using TenantId = TypedId<TenantIdTag>;
using WorkspaceId = TypedId<WorkspaceIdTag>;
using DeviceId = TypedId<DeviceIdTag>;
using IdentityId = TypedId<IdentityIdTag>;
using ObjectId = TypedId<ObjectIdTag>;
using EnvelopeId = TypedId<EnvelopeIdTag>;
using KeyId = TypedId<KeyIdTag>;
using PolicyId = TypedId<PolicyIdTag>;
using BackupId = TypedId<BackupIdTag>;
using NodeId = TypedId<NodeIdTag>;
using AuditEventId = TypedId<AuditEventIdTag>;
using ConfigId = TypedId<ConfigIdTag>;
using DecisionId = TypedId<DecisionIdTag>;
using CapabilityId = TypedId<CapabilityIdTag>;
using SyncId = TypedId<SyncIdTag>;
using Pseudonym = TypedId<PseudonymTag>;

}  // namespace keelstone::contracts

template <class Tag>
struct std::hash<keelstone::contracts::TypedId<Tag>> {
  std::size_t operator()(const keelstone::contracts::TypedId<Tag>& id) const noexcept {
    const auto& b = id.bytes();
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};
