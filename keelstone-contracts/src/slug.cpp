/*
 * Implements Slug's checks and its JSON bridges. validate tests the rules cheapest first, so a
 * 100-byte text is reported for its length even if it also holds uppercase letters. try_from,
 * json_read and json_parse_key all build a Slug only after validate succeeds, so none of them
 * yields an unchecked text.
 */
#include "keelstone/contracts/slug.hpp"

#include <algorithm>

namespace keelstone::contracts {

namespace {

constexpr std::string_view kKind = "Slug";

bool is_slug_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

error::CoreResult<void> Slug::validate(std::string_view text) {
  if (text.empty()) {
    return std::unexpected(error::CoreError::invalid_identifier(kKind, "must not be empty"));
  }
  if (text.size() > kMaxBytes) {
    return std::unexpected(error::CoreError::invalid_identifier(
        kKind, "must be at most " + std::to_string(kMaxBytes) + " bytes, got " +
                   std::to_string(text.size())));
  }
  // After this check every byte is ASCII, and the text is known to be non-empty, so front() and
  // back() below are safe to read.
  if (!std::all_of(text.begin(), text.end(), is_slug_byte)) {
    return std::unexpected(error::CoreError::invalid_identifier(
        kKind, "may contain only lowercase ASCII letters, digits and hyphens"));
  }
  if (text.front() == '-' || text.back() == '-') {
    return std::unexpected(
        error::CoreError::invalid_identifier(kKind, "must not start or end with a hyphen"));
  }
  // The position rules come after the byte rule: "-a-" fails as start or end, "a--b" as
  // consecutive hyphens.
  if (text.find("--") != std::string_view::npos) {
    return std::unexpected(
        error::CoreError::invalid_identifier(kKind, "must not contain consecutive hyphens"));
  }
  return {};
}

error::CoreResult<Slug> Slug::try_from(std::string text) {
  if (auto ok = validate(text); !ok) return std::unexpected(std::move(ok).error());
  return Slug(std::move(text));
}

json::Result<Slug> json_read(json::Input& in, json::As<Slug>) {
  auto text = in.get_string();
  if (!text) return std::unexpected(std::move(text).error());
  auto slug = Slug::try_from(std::string(*text));
  // The CoreError is turned into a JSON read error built by in.error from its display text.
  if (!slug) return std::unexpected(in.error(slug.error().message()));
  return std::move(*slug);
}

void json_write(json::Sink& out, const Slug& slug) { out.string(slug.as_str()); }

std::string json_key(const Slug& slug) { return slug.as_str(); }

std::expected<Slug, std::string> json_parse_key(std::string_view text, json::As<Slug>) {
  auto slug = Slug::try_from(std::string(text));
  if (!slug) return std::unexpected(slug.error().message());
  return std::move(*slug);
}

}  // namespace keelstone::contracts
