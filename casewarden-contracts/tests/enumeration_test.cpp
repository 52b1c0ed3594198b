// The texts of every enumeration of the system, written out in full: JSON words, display names
// and, for the enumerations the command line accepts, command-line words. Everything but the
// words is derived, so this is where a slip in a word, a derivation or a declared name shows.

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "casewarden/contracts/case.hpp"
#include "casewarden/contracts/claim.hpp"
#include "casewarden/contracts/evidence.hpp"
#include "casewarden/contracts/policy.hpp"
#include "casewarden/contracts/sensitivity.hpp"
#include "casewarden/contracts/source.hpp"
#include "casewarden/test_support.hpp"
#include "keelstone/audit/event.hpp"
#include "keelstone/crypto/envelope.hpp"
#include "keelstone/crypto/hash.hpp"
#include "keelstone/json/json.hpp"
#include "keelstone/policy/enums.hpp"
#include "keelstone/redaction/marker.hpp"
#include "keelstone/retention/retention_class.hpp"

namespace casewarden::contracts {
namespace {

namespace json = keelstone::json;
using casewarden::test_support::in_quotes;

// One expected row for a value: `word` is its JSON word, the quoted string it is read from and
// written as, and `name` is its display name.
struct Texts {
  std::string_view word;
  std::string_view name;
};

// `table` lists every value of E in declaration order. Each word must read as the value at its
// position and be written back unchanged, and the value must carry the name, also in test output.
template <class E>
void expect_texts(std::string_view type, std::initializer_list<Texts> table) {
  // Every failure inside this call is labelled with the enumeration's name, so one helper serving
  // many types still tells which table failed.
  SCOPED_TRACE(type);
  const auto values = json::enum_values<E>();
  // A count mismatch stops only this helper call, because an ASSERT in a void function returns
  // from it, and the remaining enumerations in the calling test are still checked. A value added
  // to E without a row, or a row without a value, fails here.
  ASSERT_EQ(values.size(), table.size());
  std::size_t i = 0;
  for (const Texts& t : table) {
    // Failures are also labelled with the word, so a failing row is named even when its position
    // is not obvious.
    SCOPED_TRACE(t.word);
    // The underlying number must equal the row's position, so values run 0, 1, 2 without gaps.
    // Giving a value an explicit number or reordering the declaration fails here even if every
    // word still matches.
    EXPECT_EQ(static_cast<std::size_t>(values[i]), i);
    const std::string quoted = in_quotes(t.word);
    // Reading goes through the full JSON parser on the word wrapped in quotes, not through a bare
    // word lookup.
    const auto read = json::from_json<E>(quoted);
    // Stops this enumeration at the first unreadable word, because the checks below dereference
    // the result. The parser's own message is printed with the failure.
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // Matching the value at the same position, not just any value, catches two words swapped
    // between rows.
    EXPECT_EQ(*read, values[i]);
    // The bare word and the written JSON must both agree with the row. to_json must give exactly
    // the quoted text that was read, with nothing added around it.
    EXPECT_EQ(json::json_word(*read), t.word);
    EXPECT_EQ(json::to_json(*read), quoted);
    EXPECT_EQ(json::display_name(*read), t.name);
    EXPECT_EQ(::testing::PrintToString(*read), t.name);  // how a failing test shows the value
    ++i;
  }
}

// For the enumerations that are never printed, the name is the value's own name.
TEST(EnumerationTextsTest, EveryEnumerationReadsWritesAndNamesEachValue) {
  using keelstone::audit::ActorType;
  using keelstone::audit::AuditCategory;
  using keelstone::audit::AuditResult;
  using keelstone::audit::Severity;
  using keelstone::crypto::AeadAlgorithm;
  using keelstone::crypto::HashAlgorithm;
  using keelstone::policy::Decision;
  using keelstone::policy::PolicyActorType;
  using keelstone::policy::PolicySeverity;
  using keelstone::redaction::RedactionReason;
  using keelstone::retention::RetentionClass;

  // A single-value enumeration still runs every check. Its word keeps the hyphen and digits, while
  // the display name drops the hyphen.
  expect_texts<AeadAlgorithm>("AeadAlgorithm", {{"xchacha20-poly1305", "XChaCha20Poly1305"}});
  // Position matters: blake3 is value 0 and sha256 is value 1, so swapping the rows fails the
  // position check even though each word still reads back.
  expect_texts<HashAlgorithm>("HashAlgorithm", {{"blake3", "Blake3"}, {"sha256", "Sha256"}});
  // ActorType here and PolicyActorType further down are separate types that carry the same eight
  // rows in the same order, and each is checked against its own declaration.
  expect_texts<ActorType>("ActorType", {{"user", "User"},
                                        {"administrator", "Administrator"},
                                        {"device", "Device"},
                                        {"service", "Service"},
                                        {"product", "Product"},
                                        {"federation_peer", "FederationPeer"},
                                        {"system", "System"},
                                        {"unknown", "Unknown"}});
  // Unknown is the last of seven values, at position 6.
  expect_texts<AuditResult>("AuditResult", {{"success", "Success"},
                                            {"failure", "Failure"},
                                            {"denied", "Denied"},
                                            {"cancelled", "Cancelled"},
                                            {"expired", "Expired"},
                                            {"partial", "Partial"},
                                            {"unknown", "Unknown"}});
  // The audit Severity scale has notice, warning and error between info and critical, unlike
  // PolicySeverity below.
  expect_texts<Severity>("Severity", {{"info", "Info"},
                                      {"notice", "Notice"},
                                      {"warning", "Warning"},
                                      {"error", "Error"},
                                      {"critical", "Critical"}});
  // There are fifteen categories. Multi-word words are snake_case and their display names join the
  // parts in CamelCase, as in key_management and KeyManagement.
  expect_texts<AuditCategory>("AuditCategory", {{"authentication", "Authentication"},
                                                {"authorization", "Authorization"},
                                                {"configuration", "Configuration"},
                                                {"key_management", "KeyManagement"},
                                                {"device_management", "DeviceManagement"},
                                                {"data_access", "DataAccess"},
                                                {"service_lifecycle", "ServiceLifecycle"},
                                                {"network_exposure", "NetworkExposure"},
                                                {"backup", "Backup"},
                                                {"restore", "Restore"},
                                                {"federation", "Federation"},
                                                {"policy", "Policy"},
                                                {"security", "Security"},
                                                {"privacy", "Privacy"},
                                                {"system", "System"}});
  // There are ten decisions, including the three require_ values. require_reauthentication shows
  // the join on a long word: underscores dropped and each part capitalised, giving
  // RequireReauthentication.
  expect_texts<Decision>("Decision", {{"allow", "Allow"},
                                      {"deny", "Deny"},
                                      {"warn", "Warn"},
                                      {"require_approval", "RequireApproval"},
                                      {"require_reauthentication", "RequireReauthentication"},
                                      {"require_exception", "RequireException"},
                                      {"pass", "Pass"},
                                      {"fail", "Fail"},
                                      {"not_applicable", "NotApplicable"},
                                      {"unknown", "Unknown"}});
  // PolicySeverity shares info and critical with Severity but has low, medium and high between
  // them, five values in all.
  expect_texts<PolicySeverity>("PolicySeverity", {{"info", "Info"},
                                                  {"low", "Low"},
                                                  {"medium", "Medium"},
                                                  {"high", "High"},
                                                  {"critical", "Critical"}});
  expect_texts<PolicyActorType>("PolicyActorType", {{"user", "User"},
                                                    {"administrator", "Administrator"},
                                                    {"device", "Device"},
                                                    {"service", "Service"},
                                                    {"product", "Product"},
                                                    {"federation_peer", "FederationPeer"},
                                                    {"system", "System"},
                                                    {"unknown", "Unknown"}});
  // RedactionReason comes from the keelstone redaction library, and its words are also checked as
  // command-line words in the second test.
  expect_texts<RedactionReason>("RedactionReason", {{"personal_data", "PersonalData"},
                                                    {"secret", "Secret"},
                                                    {"location", "Location"},
                                                    {"user_content", "UserContent"},
                                                    {"policy_required", "PolicyRequired"},
                                                    {"subject_request", "SubjectRequest"},
                                                    {"audience_restricted", "AudienceRestricted"},
                                                    {"oversized", "Oversized"}});
  // legal_hold appears here and again in Sensitivity. Each type reads the word as its own value,
  // because from_json is typed by E.
  expect_texts<RetentionClass>("RetentionClass", {{"ephemeral", "Ephemeral"},
                                                  {"operational", "Operational"},
                                                  {"security", "Security"},
                                                  {"compliance", "Compliance"},
                                                  {"privacy_sensitive", "PrivacySensitive"},
                                                  {"debug", "Debug"},
                                                  {"user_controlled", "UserControlled"},
                                                  {"legal_hold", "LegalHold"}});
  // Sensitivity is one of the command-line enumerations, and its three multi-word words are the
  // ones that gain hyphens in the second test.
  expect_texts<Sensitivity>("Sensitivity", {{"low", "Low"},
                                            {"internal", "Internal"},
                                            {"confidential", "Confidential"},
                                            {"source_sensitive", "SourceSensitive"},
                                            {"high_risk", "HighRisk"},
                                            {"legal_hold", "LegalHold"}});
  // CaseStatus has deleted as its last value, at position 6.
  expect_texts<CaseStatus>("CaseStatus", {{"draft", "Draft"},
                                          {"active", "Active"},
                                          {"review", "Review"},
                                          {"reporting", "Reporting"},
                                          {"closed", "Closed"},
                                          {"archived", "Archived"},
                                          {"deleted", "Deleted"}});
  expect_texts<ClaimType>("ClaimType", {{"observation", "Observation"},
                                        {"assertion", "Assertion"},
                                        {"hypothesis", "Hypothesis"},
                                        {"conclusion", "Conclusion"},
                                        {"question", "Question"},
                                        {"contradiction", "Contradiction"}});
  // unknown sits at position 4 of Confidence, between low and disputed, so it is not the last
  // value.
  expect_texts<Confidence>("Confidence", {{"confirmed", "Confirmed"},
                                          {"high", "High"},
                                          {"medium", "Medium"},
                                          {"low", "Low"},
                                          {"unknown", "Unknown"},
                                          {"disputed", "Disputed"},
                                          {"contradicted", "Contradicted"}});
  // ClaimVerificationState and VerificationState below are distinct types with overlapping words
  // such as contradicted and disputed. Each table is checked against its own declaration.
  expect_texts<ClaimVerificationState>("ClaimVerificationState",
                                       {{"unreviewed", "Unreviewed"},
                                        {"supported", "Supported"},
                                        {"weakly_supported", "WeaklySupported"},
                                        {"contradicted", "Contradicted"},
                                        {"disputed", "Disputed"},
                                        {"unknown", "Unknown"}});
  // There are ten source types. anonymous_submission is the longest word here and keeps both parts
  // in its display name.
  expect_texts<SourceType>("SourceType", {{"human", "Human"},
                                          {"public_document", "PublicDocument"},
                                          {"official_record", "OfficialRecord"},
                                          {"website", "Website"},
                                          {"dataset", "Dataset"},
                                          {"interview", "Interview"},
                                          {"sensor_record", "SensorRecord"},
                                          {"internal_system", "InternalSystem"},
                                          {"anonymous_submission", "AnonymousSubmission"},
                                          {"unknown", "Unknown"}});
  expect_texts<VerificationState>("VerificationState", {{"unverified", "Unverified"},
                                                        {"partially_verified", "PartiallyVerified"},
                                                        {"verified", "Verified"},
                                                        {"contradicted", "Contradicted"},
                                                        {"disputed", "Disputed"},
                                                        {"revoked", "Revoked"},
                                                        {"unknown", "Unknown"}});
  // Unlike most enumerations here, ReliabilityRating declares unknown first, so unknown is value
  // 0.
  expect_texts<ReliabilityRating>("ReliabilityRating",
                                  {{"unknown", "Unknown"},
                                   {"usually_reliable", "UsuallyReliable"},
                                   {"mixed", "Mixed"},
                                   {"unreliable", "Unreliable"},
                                   {"official_but_unverified", "OfficialButUnverified"},
                                   {"anonymous", "Anonymous"},
                                   {"protected_source", "ProtectedSource"}});
  // Four risk levels, low through critical, are values 0 to 3.
  expect_texts<RiskLevel>(
      "RiskLevel",
      {{"low", "Low"}, {"medium", "Medium"}, {"high", "High"}, {"critical", "Critical"}});
  // dataset is a word of both SourceType and EvidenceType. Reading is done per type, so the two
  // never collide.
  expect_texts<EvidenceType>("EvidenceType", {{"document", "Document"},
                                              {"image", "Image"},
                                              {"audio", "Audio"},
                                              {"video", "Video"},
                                              {"web_archive", "WebArchive"},
                                              {"dataset", "Dataset"},
                                              {"note", "Note"},
                                              {"interview_record", "InterviewRecord"},
                                              {"external_reference", "ExternalReference"},
                                              {"system_export", "SystemExport"}});
  // The CustodyState and EvidenceType rows are repeated in evidence_test.cpp, so a change to
  // either table has to be made in both files.
  expect_texts<CustodyState>("CustodyState", {{"imported", "Imported"},
                                              {"under_review", "UnderReview"},
                                              {"verified", "Verified"},
                                              {"tamper_suspected", "TamperSuspected"},
                                              {"archived", "Archived"}});
  // There are only three redaction states, values 0 to 2, and PolicyAction below has just two
  // values.
  expect_texts<RedactionState>("RedactionState", {{"unredacted", "Unredacted"},
                                                  {"partially_redacted", "PartiallyRedacted"},
                                                  {"fully_redacted", "FullyRedacted"}});
  expect_texts<PolicyAction>("PolicyAction", {{"reveal_source_identity", "RevealSourceIdentity"},
                                              {"create_export", "CreateExport"}});
}

// `words` are the command-line words of every value of E, in declaration order.
template <class E>
void expect_cli_words(std::string_view type, std::initializer_list<std::string_view> words) {
  // Unlike expect_texts, this checks only the writing direction: cli_word must give each word, and
  // no command-line parsing is exercised.
  SCOPED_TRACE(type);
  const auto values = json::enum_values<E>();
  // A count mismatch ends this helper call alone, as in expect_texts.
  ASSERT_EQ(values.size(), words.size());
  std::size_t i = 0;
  // values[i++] walks the declared values in step with the words, so the n-th word is compared
  // with value n.
  for (std::string_view word : words) EXPECT_EQ(json::cli_word(values[i++]), word);
}

// Each command-line word is the JSON word with every underscore turned into a hyphen, as the first
// test's tables show. Single-word values are spelt the same both ways.
TEST(EnumerationTextsTest, CommandLineEnumerationsSpellTheirWordsWithHyphens) {
  using keelstone::redaction::RedactionReason;

  // ClaimType, Confidence, RiskLevel and CaseStatus have no multi-word values, so their
  // command-line words equal their JSON words letter for letter.
  expect_cli_words<ClaimType>("ClaimType", {"observation", "assertion", "hypothesis", "conclusion",
                                            "question", "contradiction"});
  expect_cli_words<Confidence>(
      "Confidence", {"confirmed", "high", "medium", "low", "unknown", "disputed", "contradicted"});
  expect_cli_words<RiskLevel>("RiskLevel", {"low", "medium", "high", "critical"});
  expect_cli_words<CaseStatus>(
      "CaseStatus", {"draft", "active", "review", "reporting", "closed", "archived", "deleted"});
  // source_sensitive, high_risk and legal_hold become source-sensitive, high-risk and legal-hold.
  expect_cli_words<Sensitivity>("Sensitivity", {"low", "internal", "confidential",
                                                "source-sensitive", "high-risk", "legal-hold"});
  expect_cli_words<SourceType>(
      "SourceType",
      {"human", "public-document", "official-record", "website", "dataset", "interview",
       "sensor-record", "internal-system", "anonymous-submission", "unknown"});
  expect_cli_words<EvidenceType>(
      "EvidenceType", {"document", "image", "audio", "video", "web-archive", "dataset", "note",
                       "interview-record", "external-reference", "system-export"});
  // RedactionReason needs this test's own using declaration, because the first test's using
  // declarations are local to that test.
  expect_cli_words<RedactionReason>(
      "RedactionReason", {"personal-data", "secret", "location", "user-content", "policy-required",
                          "subject-request", "audience-restricted", "oversized"});
  // official_but_unverified has two underscores and both become hyphens, giving
  // official-but-unverified.
  expect_cli_words<ReliabilityRating>("ReliabilityRating",
                                      {"unknown", "usually-reliable", "mixed", "unreliable",
                                       "official-but-unverified", "anonymous", "protected-source"});
}

}  // namespace
}  // namespace casewarden::contracts
