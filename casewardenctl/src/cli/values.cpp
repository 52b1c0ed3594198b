/*
 * Turns raw command-line option text into typed values, and reports each refusal as an ArgError
 * whose kind tells invalid text, invalid UTF-8 and an empty value apart. Text must be valid UTF-8
 * and is kept as given. A path is refused only when it is empty. Every enumerated option goes
 * through the shared parse_enum template for its own type, so the spellings accepted come from
 * that template and not from here.
 */
#include "casewardenctl/cli/values.hpp"

#include "keelstone/json/utf8.hpp"

namespace casewardenctl::cli {

namespace cc = casewarden::contracts;

// The message has a fixed shape, such as invalid value 'abc' for '--risk': followed by the cause.
// The raw text is quoted exactly as given, with no escaping.
ArgError invalid_value(std::string_view option, std::string_view raw, std::string_view cause) {
  std::string message = "invalid value '";
  message += raw;
  message += "' for '";
  message += option;
  message += "': ";
  message += cause;
  return ArgError{ArgError::Kind::kInvalidValue, std::move(message)};
}

// The option name is unused: invalid UTF-8 always gives the same fixed message, whichever option
// it came from. Valid text, an empty string included, is copied unchanged.
ArgResult<std::string> parse_text(std::string_view /*option*/, std::string_view raw) {
  if (!keelstone::json::is_valid_utf8(raw)) {
    return std::unexpected(
        ArgError{ArgError::Kind::kInvalidUtf8, std::string(kInvalidUtf8Message)});
  }
  return std::string(raw);
}

// Only emptiness is checked: the path is not normalised or tested for existence, so a relative or
// missing path passes here.
ArgResult<std::filesystem::path> parse_path(std::string_view option, std::string_view raw) {
  if (raw.empty()) {
    return std::unexpected(
        ArgError{ArgError::Kind::kEmptyValue,
                 "a value is required for '" + std::string(option) + "' but none was supplied"});
  }
  return std::filesystem::path(std::string(raw));
}

ArgResult<cc::ClaimType> parse_claim_type(std::string_view option, std::string_view raw) {
  return parse_enum<cc::ClaimType>(option, raw);
}
ArgResult<cc::Confidence> parse_confidence(std::string_view option, std::string_view raw) {
  return parse_enum<cc::Confidence>(option, raw);
}
ArgResult<cc::RiskLevel> parse_risk_level(std::string_view option, std::string_view raw) {
  return parse_enum<cc::RiskLevel>(option, raw);
}
ArgResult<cc::CaseStatus> parse_case_status(std::string_view option, std::string_view raw) {
  return parse_enum<cc::CaseStatus>(option, raw);
}
ArgResult<cc::Sensitivity> parse_sensitivity(std::string_view option, std::string_view raw) {
  return parse_enum<cc::Sensitivity>(option, raw);
}
ArgResult<cc::SourceType> parse_source_type(std::string_view option, std::string_view raw) {
  return parse_enum<cc::SourceType>(option, raw);
}
ArgResult<cc::EvidenceType> parse_evidence_type(std::string_view option, std::string_view raw) {
  return parse_enum<cc::EvidenceType>(option, raw);
}
ArgResult<keelstone::redaction::RedactionReason> parse_redaction_reason(std::string_view option,
                                                                        std::string_view raw) {
  return parse_enum<keelstone::redaction::RedactionReason>(option, raw);
}
ArgResult<cc::ReliabilityRating> parse_reliability_rating(std::string_view option,
                                                          std::string_view raw) {
  return parse_enum<cc::ReliabilityRating>(option, raw);
}

}  // namespace casewardenctl::cli
