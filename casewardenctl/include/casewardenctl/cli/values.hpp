#pragma once

// The values the command line accepts: text, path, flag, identifier and the nine enumerations,
// each read from one raw argument (the bytes the operating system passed) by one parser. A
// refusal is an ArgError, which the entry point prints with the usage line and status 2.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "casewarden/contracts/case.hpp"
#include "casewarden/contracts/claim.hpp"
#include "casewarden/contracts/evidence.hpp"
#include "casewarden/contracts/sensitivity.hpp"
#include "casewarden/contracts/source.hpp"
#include "keelstone/contracts/debug_quote.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/json/enumeration.hpp"
#include "keelstone/json/utf8.hpp"
#include "keelstone/redaction/marker.hpp"

namespace casewardenctl::cli {

// A refused command line. `message` is the whole first line after "error: ".
struct ArgError {
  enum class Kind : std::uint8_t {
    kInvalidValue,       // a value its parser refused
    kInvalidUtf8,        // a text value that is not UTF-8
    kEmptyValue,         // an empty path
    kMissingArgument,    // a required value absent
    kMissingSubcommand,  // a group (or the root) without its subcommand
    kInvalidSubcommand,  // a subcommand name that names nothing
    kDuplicate,          // a single-valued option or flag given twice
    kUnknownArgument,    // a word or option the command does not have
    kOther,              // any other refusal of the parser
  };
  Kind kind;
  std::string message;

  friend bool operator==(const ArgError&, const ArgError&) = default;
};

template <class T>
using ArgResult = std::expected<T, ArgError>;

inline constexpr std::string_view kInvalidUtf8Message = "invalid UTF-8 was detected";

// The word naming each enumeration in the refusal of an unknown word.
constexpr std::string_view enum_kind_word(casewarden::contracts::ClaimType) { return "claim type"; }
constexpr std::string_view enum_kind_word(casewarden::contracts::Confidence) {
  return "confidence";
}
constexpr std::string_view enum_kind_word(casewarden::contracts::RiskLevel) { return "risk level"; }
constexpr std::string_view enum_kind_word(casewarden::contracts::CaseStatus) {
  return "case status";
}
constexpr std::string_view enum_kind_word(casewarden::contracts::Sensitivity) {
  return "sensitivity";
}
constexpr std::string_view enum_kind_word(casewarden::contracts::SourceType) {
  return "source type";
}
constexpr std::string_view enum_kind_word(casewarden::contracts::EvidenceType) {
  return "evidence type";
}
constexpr std::string_view enum_kind_word(keelstone::redaction::RedactionReason) {
  return "redaction reason";
}
constexpr std::string_view enum_kind_word(casewarden::contracts::ReliabilityRating) {
  return "reliability rating";
}

template <class E>
concept CliEnum = keelstone::json::Enumeration<E> && requires(E e) {
  { enum_kind_word(e) } -> std::convertible_to<std::string_view>;
};

// The cause of an unknown word: "unknown <kind> <quoted text>; expected one of: <words>", the
// words in declaration order joined by ", ".
template <CliEnum E>
[[nodiscard]] std::string unknown_word_cause(std::string_view text) {
  std::string out = "unknown " + std::string(enum_kind_word(E{})) + " " +
                    keelstone::contracts::debug_quote(text) + "; expected one of: ";
  bool first = true;
  for (E e : keelstone::json::enum_values<E>()) {
    if (!first) out += ", ";
    out += keelstone::json::cli_word(e);
    first = false;
  }
  return out;
}

// The word `text` names exactly (no folding, trimming or prefixes), or the cause above.
template <CliEnum E>
[[nodiscard]] std::expected<E, std::string> enum_from_word(std::string_view text) {
  for (E e : keelstone::json::enum_values<E>()) {
    if (keelstone::json::cli_word(e) == text) return e;
  }
  return std::unexpected(unknown_word_cause<E>(text));
}

// The refusal of a value by its parser: "invalid value '<raw>' for '<option>': <cause>", where
// `option` is the option's display form ("--type <CLAIM_TYPE>"), or "..." when unknown.
[[nodiscard]] ArgError invalid_value(std::string_view option, std::string_view raw,
                                     std::string_view cause);

// The value parsers. `option` is the display form used in refusals.
//   text        any UTF-8, the empty text too, kept exactly; kInvalidUtf8 otherwise
//   path        any non-empty byte string; kEmptyValue for the empty one
//   identifier  the four UUID text forms of TypedId::parse; kInvalidUtf8, or kInvalidValue with
//               the identifier parser's text as cause
//   enumeration exactly one command-line word; kInvalidUtf8, or kInvalidValue with
//               unknown_word_cause
[[nodiscard]] ArgResult<std::string> parse_text(std::string_view option, std::string_view raw);
[[nodiscard]] ArgResult<std::filesystem::path> parse_path(std::string_view option,
                                                          std::string_view raw);

template <class Tag>
[[nodiscard]] ArgResult<keelstone::contracts::TypedId<Tag>> parse_id_arg(std::string_view option,
                                                                         std::string_view raw) {
  if (!keelstone::json::is_valid_utf8(raw))
    return std::unexpected(
        ArgError{ArgError::Kind::kInvalidUtf8, std::string(kInvalidUtf8Message)});
  auto id = keelstone::contracts::TypedId<Tag>::parse(raw);
  if (!id) return std::unexpected(invalid_value(option, raw, id.error()));
  return *id;
}

template <CliEnum E>
[[nodiscard]] ArgResult<E> parse_enum(std::string_view option, std::string_view raw) {
  if (!keelstone::json::is_valid_utf8(raw))
    return std::unexpected(
        ArgError{ArgError::Kind::kInvalidUtf8, std::string(kInvalidUtf8Message)});
  auto value = enum_from_word<E>(raw);
  if (!value) return std::unexpected(invalid_value(option, raw, value.error()));
  return *value;
}

// The nine enumeration parsers by name.
[[nodiscard]] ArgResult<casewarden::contracts::ClaimType> parse_claim_type(std::string_view option,
                                                                           std::string_view raw);
[[nodiscard]] ArgResult<casewarden::contracts::Confidence> parse_confidence(std::string_view option,
                                                                            std::string_view raw);
[[nodiscard]] ArgResult<casewarden::contracts::RiskLevel> parse_risk_level(std::string_view option,
                                                                           std::string_view raw);
[[nodiscard]] ArgResult<casewarden::contracts::CaseStatus> parse_case_status(
    std::string_view option, std::string_view raw);
[[nodiscard]] ArgResult<casewarden::contracts::Sensitivity> parse_sensitivity(
    std::string_view option, std::string_view raw);
[[nodiscard]] ArgResult<casewarden::contracts::SourceType> parse_source_type(
    std::string_view option, std::string_view raw);
[[nodiscard]] ArgResult<casewarden::contracts::EvidenceType> parse_evidence_type(
    std::string_view option, std::string_view raw);
[[nodiscard]] ArgResult<keelstone::redaction::RedactionReason> parse_redaction_reason(
    std::string_view option, std::string_view raw);
[[nodiscard]] ArgResult<casewarden::contracts::ReliabilityRating> parse_reliability_rating(
    std::string_view option, std::string_view raw);

}  // namespace casewardenctl::cli
