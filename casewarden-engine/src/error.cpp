/*
 * Renders each EngineError alternative as readable text by visiting the variant held in value(),
 * with one lambda per alternative. Core errors keep their own message, identifiers appear in their
 * debug form, and enum values appear as their JSON words.
 */
#include "casewarden/engine/error.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace casewarden::engine {

namespace {

using keelstone::json::json_word;

// Turns a string_view from json_word into a std::string so it can join the + chains below;
// std::string offers no + with a string_view operand before C++26.
std::string str(std::string_view s) { return std::string(s); }

// Merges the lambdas into one visitor whose overloaded call operators pick the alternative.
// std::visit requires the visitor to be callable with every alternative, so a new EngineError
// alternative needs its own lambda here.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

std::string EngineError::message() const {
  return std::visit(
      Overloaded{
          [](const Core& e) { return e.message(); },
          [](const SensitivityDowngrade& e) {
            return "refused to downgrade sensitivity for case " + e.case_id.debug_form() + ": " +
                   str(json_word(e.from)) + " -> " + str(json_word(e.to)) + " is not an escalation";
          },
          [](const InvalidTransition& e) {
            return "case " + e.case_id.debug_form() + " cannot transition " +
                   str(json_word(e.from)) + " -> " + str(json_word(e.to));
          },
          [](const TenantMismatch& e) {
            return "case " + e.case_id.debug_form() + " does not belong to the requesting tenant";
          },
          [](const EvidenceNotInCase& e) {
            return "claim references evidence " + e.evidence_id.debug_form() +
                   " which is not part of this case";
          },
          [](const SourceNotInCase& e) {
            return "claim references source " + e.source_id.debug_form() +
                   " which is not part of this case";
          },
          [](const ConclusionWithoutEvidence&) {
            // Wrapped in str so that this lambda returns std::string like the others rather than a
            // const char*; std::visit needs one return type across all alternatives.
            return str("a conclusion-type claim requires at least one supporting evidence id");
          },
          [](const NoSealedIdentity& e) {
            return "source " + e.source_id.debug_form() + " has no sealed identity to reveal";
          },
          [](const SourceRevoked& e) {
            return "source " + e.source_id.debug_form() +
                   " is revoked and its identity may not be revealed";
          },
          [](const RevealNotAllowed& e) {
            return "identity reveal for source " + e.source_id.debug_form() +
                   " requires an explicit Allow policy decision";
          },
          [](const ExportNotAllowed& e) {
            return "export for case " + e.case_id.debug_form() +
                   " requires an explicit Allow policy decision because its sensitivity (" +
                   str(json_word(e.sensitivity)) + ") requires source protection";
          },
          [](const UnconfirmedRedactions& e) {
            return "export for case " + e.case_id.debug_form() +
                   " includes redactions that have not been previewed and confirmed";
          },
          [](const TamperDetected& e) {
            return "evidence " + e.evidence_id.debug_form() +
                   " failed hash verification: recorded and recomputed hashes differ";
          },
          [](const CustodyChainInvalid& e) {
            // The reason is appended as given. CustodyLog::verify fills it with the chain check's
            // error message.
            return "chain of custody for evidence " + e.evidence_id.debug_form() +
                   " does not verify: " + e.reason;
          },
      },
      value());
}

}  // namespace casewarden::engine
