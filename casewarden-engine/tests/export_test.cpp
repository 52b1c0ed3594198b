/*
 * Exercises build_export_manifest and verify_manifest. An Inputs bundle describes one confidential
 * case with two evidence items, two source labels, a redaction manifest and an Allow decision, and
 * each test alters one piece of it before building. Building refuses any decision other than Allow
 * first, then refuses unconfirmed redactions whenever some marker list is non-empty. A built
 * manifest carries a BLAKE3 hash of its canonical JSON body. Verification recomputes that hash and
 * reports a mismatch as a custody-chain error naming the first evidence id. Manifests read back
 * from JSON are judged by their parsed fields, not by how the text is spelled.
 */
#include "casewarden/engine/export.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keelstone/crypto/hash.hpp"
#include "keelstone/json/json.hpp"

namespace casewarden::engine {
namespace {

using contracts::Case;
using contracts::EvidenceId;
using contracts::ExportManifest;
using contracts::RedactionManifest;
using contracts::Sensitivity;
using contracts::SourceLabel;
using keelstone::contracts::IdentityId;
using keelstone::contracts::Timestamp;
using keelstone::crypto::ContentHash;
using keelstone::crypto::HashAlgorithm;
using keelstone::policy::Decision;
using keelstone::policy::MatchedRule;
using keelstone::policy::PolicyDecision;
using keelstone::policy::PolicySeverity;
using keelstone::redaction::RedactionMarker;
using keelstone::redaction::RedactionMarkers;
using keelstone::redaction::RedactionReason;

const Timestamp kNow = Timestamp::from_unix_seconds(1'714'555'800);  // 2024-05-01T09:30:00Z
// The exact reason text that verify_manifest puts into CustodyChainInvalid for a hash mismatch.
// Several tests compare against it, so a change to that wording must be made here too.
constexpr std::string_view kMismatch = "export manifest hash does not match its contents";

// Precondition: text must parse as an Id, because the parse result is dereferenced without a
// check; only fixed, well-formed literals are passed.
template <class Id>
Id id(std::string_view text) {
  return *Id::parse(text);
}

// Only the sensitivity varies between callers. The title is an envelope with filler nonce and
// ciphertext bytes, and tenant, workspace and owner ids are new on every call, so no two cases
// share an id.
Case make_case(Sensitivity sensitivity = Sensitivity::kConfidential) {
  keelstone::crypto::EncryptedEnvelope title{
      .format_version = 1,
      .envelope_id = keelstone::contracts::EnvelopeId::new_id(),
      .algorithm = keelstone::crypto::AeadAlgorithm::kXChaCha20Poly1305,
      .key_id = keelstone::contracts::KeyId::new_id(),
      .created_at = kNow,
      .expires_at = std::nullopt,
      .associated_data = {"case-title"},
      .nonce = std::vector<std::uint8_t>(24, 1),
      .ciphertext = std::vector<std::uint8_t>(17, 2)};
  return Case::create(keelstone::contracts::TenantId::new_id(),
                      keelstone::contracts::WorkspaceId::new_id(), std::move(title), sensitivity,
                      IdentityId::new_id(), keelstone::retention::RetentionClass::kOperational,
                      kNow);
}

// Every field is fixed, so two calls serialise to identical JSON. Test 115 relies on this at 123,
// and the hand-written body in HashesTheCanonicalBodyWithoutTheHashItself spells these same
// values. The single matched rule always carries the same effect as the decision.
PolicyDecision decision(Decision value = Decision::kAllow) {
  return PolicyDecision{
      .decision_id = id<keelstone::contracts::DecisionId>("d0000000-0000-4000-8000-000000000001"),
      .policy_id = id<keelstone::contracts::PolicyId>("90000000-0000-4000-8000-000000000001"),
      .policy_version = 2,
      .decision = value,
      .severity = PolicySeverity::kInfo,
      .matched_rules = {MatchedRule{"r-1", std::nullopt, value}},
      .explanation = "matched rule \"r-1\" (unnamed)",
      .input_hash = *ContentHash::from_str("blake3:" + std::string(64, 'a')),
      .evaluated_at = kNow,
      .expires_at = std::nullopt,
      .metadata_encrypted = std::nullopt,
  };
}

// Only the path and reason are set. The three trailing optionals stay empty, which is why the
// hand-written hashed body lists just field_path and reason for a marker.
RedactionMarker marker(std::string path, RedactionReason reason = RedactionReason::kSecret) {
  return RedactionMarker{std::move(path), reason, std::nullopt, std::nullopt, std::nullopt};
}

RedactionMarkers markers(std::vector<RedactionMarker> list) {
  return RedactionMarkers(std::move(list));
}

// The result of try_from is dereferenced unchecked, so only label texts the contract accepts may
// be passed.
SourceLabel label(std::string text) { return *SourceLabel::try_from(std::move(text)); }

// Compact JSON in the default style; tests treat it as the text of a package file.
std::string text_of(const ExportManifest& m) { return keelstone::json::to_json(m); }

// kSecond's text sorts before kFirst's, so the expected order {kFirst, kSecond} in test 115 shows
// the builder keeps the caller's order rather than sorting.
const EvidenceId kFirst = id<EvidenceId>("f1000000-0000-4000-8000-000000000001");
const EvidenceId kSecond = id<EvidenceId>("a2000000-0000-4000-8000-000000000002");

// The inputs of one build, taken over by the call.
struct Inputs {
  Case case_record = make_case();
  std::vector<EvidenceId> evidence_ids = {kFirst, kSecond};
  std::vector<SourceLabel> sources = {label("Informant A"), label("Registry extract")};
  // kFirst has one marker and kSecond an empty list. Because a marker is present, the default
  // confirmed = true is what lets the default build succeed.
  RedactionManifest redactions = {{kFirst, markers({marker("body.name")})},
                                  {kSecond, RedactionMarkers{}}};
  PolicyDecision authorizing = decision();
  bool confirmed = true;
  IdentityId creator = id<IdentityId>("11111111-0000-4000-8000-000000000001");

  // Creation time is always kNow, so two builds from equal Inputs can differ only in what the
  // builder generates, such as the export id.
  EngineResult<ExportManifest> build() const {
    return build_export_manifest(case_record, evidence_ids, sources, redactions, authorizing,
                                 confirmed, creator, kNow);
  }
};

// A refused build is reported as a non-fatal failure carrying the error text; callers use this
// only where success is expected.
ExportManifest built(const Inputs& in = Inputs{}) {
  auto m = in.build();
  EXPECT_TRUE(m.has_value()) << m.error();
  return std::move(m).value();
}

TEST(BuildExportManifestTest, BuildsAManifestThatVerifies) {
  const Inputs in;
  const ExportManifest m = built(in);
  EXPECT_EQ(m.case_id, in.case_record.id);
  EXPECT_EQ(m.evidence_ids, (std::vector<EvidenceId>{kFirst, kSecond}));
  EXPECT_EQ(m.sources, in.sources);
  EXPECT_EQ(m.redaction_manifest, in.redactions);
  EXPECT_EQ(m.case_sensitivity_at_export, Sensitivity::kConfidential);
  // The decision is compared through its JSON text, field by field, against a fresh copy from
  // decision().
  EXPECT_EQ(keelstone::json::to_json(m.authorizing_decision), keelstone::json::to_json(decision()));
  EXPECT_EQ(m.limitations, contracts::limitation_texts());
  EXPECT_EQ(m.created_at, kNow);
  EXPECT_EQ(m.created_by, in.creator);
  EXPECT_EQ(m.manifest_hash.algorithm(), HashAlgorithm::kBlake3);
  EXPECT_TRUE(verify_manifest(m).has_value());
  // Building the same inputs again yields a different id, so the export id is drawn anew on each
  // build and is not derived from the contents.
  EXPECT_NE(built(in).id, m.id);
}

TEST(BuildExportManifestTest, RefusesEveryDecisionButAllowNamingTheCaseSensitivity) {
  // Each listed value must be refused; kAllow is the only enumerator used in these files that is
  // absent here.
  const Decision kRefused[] = {
      Decision::kDeny,
      Decision::kWarn,
      Decision::kRequireApproval,
      Decision::kRequireReauthentication,
      Decision::kRequireException,
      Decision::kPass,
      Decision::kFail,
      Decision::kNotApplicable,
      Decision::kUnknown,
  };
  // The lowest sensitivity and legal hold are both tried. The message ends in the same "requires
  // source protection" clause whatever the sensitivity, and only the sensitivity's JSON word
  // changes.
  for (const Sensitivity sensitivity : {Sensitivity::kLow, Sensitivity::kLegalHold}) {
    for (const Decision value : kRefused) {
      Inputs in;
      in.case_record = make_case(sensitivity);
      in.authorizing = decision(value);
      const auto m = in.build();
      // ASSERT stops the whole test at the first decision that builds, because error() on a
      // success must not be reached.
      ASSERT_FALSE(m.has_value()) << keelstone::json::display_name(value);
      EXPECT_EQ(m.error(),
                EngineError(EngineError::ExportNotAllowed{in.case_record.id, sensitivity}));
      EXPECT_EQ(m.error().message(),
                "export for case " + in.case_record.id.debug_form() +
                    " requires an explicit Allow policy decision because its sensitivity (" +
                    std::string(keelstone::json::json_word(sensitivity)) +
                    ") requires source protection");
    }
  }
}

// Both faults are present at once and the error is ExportNotAllowed, which pins the order of the
// checks: the decision is judged before the redaction confirmation.
TEST(BuildExportManifestTest, ReportsARefusedDecisionBeforeUnconfirmedRedactions) {
  Inputs in;
  in.authorizing = decision(Decision::kNotApplicable);
  in.confirmed = false;
  const auto m = in.build();
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().is<EngineError::ExportNotAllowed>()) << m.error();
}

TEST(BuildExportManifestTest, NeedsConfirmationOnlyWhenSomeMarkerWouldBeExported) {
  struct Case {
    std::string name;
    RedactionManifest redactions;
    bool confirmed;
    bool refused;
  };
  // The last case shows that confirmation is required even when the only marked item is not among
  // the exported evidence ids. Any non-empty marker list anywhere in the manifest triggers the
  // check, while empty lists never do.
  const Case kCases[] = {
      {"no redactions", {}, false, false},
      {"only empty marker lists", {{kFirst, {}}, {kSecond, {}}}, false, false},
      {"one marker, not confirmed",
       {{kFirst, {}}, {kSecond, markers({marker("gps")})}},
       false,
       true},
      {"one marker, confirmed", {{kFirst, {}}, {kSecond, markers({marker("gps")})}}, true, false},
      {"markers of an item not exported, not confirmed",
       {{EvidenceId::new_id(), markers({marker("x")})}},
       false,
       true},
  };
  for (const Case& c : kCases) {
    Inputs in;
    in.redactions = c.redactions;
    in.confirmed = c.confirmed;
    const auto m = in.build();
    ASSERT_EQ(m.has_value(), !c.refused) << c.name;
    if (c.refused) {
      EXPECT_EQ(m.error(), EngineError(EngineError::UnconfirmedRedactions{in.case_record.id}));
      EXPECT_EQ(m.error().message(), "export for case " + in.case_record.id.debug_form() +
                                         " includes redactions that have not been previewed and "
                                         "confirmed");
    } else {
      EXPECT_TRUE(verify_manifest(*m).has_value()) << c.name;
    }
  }
}

// With no evidence, sources or markers, confirmed = false does not matter, and the empty manifest
// still hashes and verifies.
TEST(BuildExportManifestTest, AcceptsAnEmptyExportAndItVerifies) {
  Inputs in;
  in.evidence_ids.clear();
  in.sources.clear();
  in.redactions.clear();
  in.confirmed = false;
  const ExportManifest m = built(in);
  EXPECT_TRUE(m.evidence_ids.empty());
  EXPECT_TRUE(verify_manifest(m).has_value());
}

TEST(VerifyManifestTest, HashesTheCanonicalBodyWithoutTheHashItself) {
  // Built by hand, so that the hashed form is checked against an independent spelling of it.
  RedactionManifest redactions = {{kFirst, markers({marker("x")})}};
  PolicyDecision d = decision();
  // With the rules cleared, the hand-written body below has no matched_rules key at all. This
  // shows an empty list is left out of the canonical form, just as the null expires_at and
  // metadata_encrypted are.
  d.matched_rules.clear();
  // manifest_hash starts with an empty digest and is replaced once the expected body has been
  // hashed.
  ExportManifest m{
      .id = id<contracts::ExportId>("e0000000-0000-4000-8000-000000000001"),
      .case_id = id<contracts::CaseId>("c0000000-0000-4000-8000-000000000001"),
      .evidence_ids = {kFirst},
      .sources = {label("A")},
      .redaction_manifest = redactions,
      .case_sensitivity_at_export = Sensitivity::kLow,
      .authorizing_decision = d,
      .limitations = contracts::limitation_texts(),
      .created_at = kNow,
      .created_by = id<IdentityId>("11111111-0000-4000-8000-000000000001"),
      .manifest_hash = ContentHash::from_parts(HashAlgorithm::kBlake3, {}),
  };
  // The expected canonical body is compact JSON with object keys in sorted order at every level,
  // including inside authorizing_decision and the redaction map keyed by evidence id.
  // manifest_hash itself is absent.
  const std::string body =
      R"({"authorizing_decision":{"decision":"allow",)"
      R"("decision_id":"d0000000-0000-4000-8000-000000000001",)"
      R"x("evaluated_at":"2024-05-01T09:30:00Z","explanation":"matched rule \"r-1\" (unnamed)",)x"
      R"("input_hash":"blake3:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("policy_id":"90000000-0000-4000-8000-000000000001","policy_version":2,)"
      R"("severity":"info"},)"
      R"("case_id":"c0000000-0000-4000-8000-000000000001","case_sensitivity_at_export":"low",)"
      R"("created_at":"2024-05-01T09:30:00Z",)"
      R"("created_by":"11111111-0000-4000-8000-000000000001",)"
      R"("evidence_ids":["f1000000-0000-4000-8000-000000000001"],)"
      R"("id":"e0000000-0000-4000-8000-000000000001",)"
      R"("limitations":["AI-generated content, if any, is labelled and is never itself )"
      R"(evidence.","Redactions are disclosed in redaction_manifest below; original evidence )"
      R"(hashes are unaffected by redaction.","Confidence and reliability labels reflect )"
      R"(analyst judgement, not a computed or automated score.","Human source identities are )"
      R"(never included in this export, regardless of what was recorded internally."],)"
      R"("redaction_manifest":{"f1000000-0000-4000-8000-000000000001":)"
      R"([{"field_path":"x","reason":"secret"}]},"sources":["A"]})";
  // The hash is taken over the UTF-8 bytes of the body exactly as written, so verification passes
  // only if verify_manifest produces this same byte sequence.
  m.manifest_hash = keelstone::crypto::blake3_hash(
      {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  EXPECT_TRUE(verify_manifest(m).has_value());
}

TEST(VerifyManifestTest, RefusesAnyChangeToTheHashedFields) {
  struct Case {
    std::string name;
    std::function<void(ExportManifest&)> tamper;
  };
  // Each case alters exactly one thing in a copy of a good manifest. Order, emptiness and single
  // characters all count, and removing kSecond's empty marker list also breaks the hash, so map
  // entries with empty lists are part of the hashed body.
  const Case kCases[] = {
      {"export id", [](ExportManifest& m) { m.id = contracts::ExportId::new_id(); }},
      {"case id", [](ExportManifest& m) { m.case_id = contracts::CaseId::new_id(); }},
      {"evidence order",
       [](ExportManifest& m) { std::swap(m.evidence_ids[0], m.evidence_ids[1]); }},
      {"evidence dropped", [](ExportManifest& m) { m.evidence_ids.pop_back(); }},
      {"source label", [](ExportManifest& m) { m.sources[1] = label("Registry extracT"); }},
      {"sources emptied", [](ExportManifest& m) { m.sources.clear(); }},
      {"marker reason",
       [](ExportManifest& m) {
         // The path is kept and only the reason changes, so the reason alone is enough to change
         // the hash.
         m.redaction_manifest[kFirst] = markers({marker("body.name", RedactionReason::kLocation)});
       }},
      {"empty marker list removed", [](ExportManifest& m) { m.redaction_manifest.erase(kSecond); }},
      {"sensitivity",
       [](ExportManifest& m) { m.case_sensitivity_at_export = Sensitivity::kHighRisk; }},
      {"decision explanation",
       [](ExportManifest& m) { m.authorizing_decision.explanation += "."; }},
      {"decision value",
       [](ExportManifest& m) { m.authorizing_decision.decision = Decision::kDeny; }},
      {"decision matched rules",
       [](ExportManifest& m) { m.authorizing_decision.matched_rules.clear(); }},
      {"decision expiry added",
       [](ExportManifest& m) { m.authorizing_decision.expires_at = kNow; }},
      {"one character of a limitation", [](ExportManifest& m) { m.limitations[3].back() = '!'; }},
      {"limitation dropped", [](ExportManifest& m) { m.limitations.pop_back(); }},
      {"created at, one second later",
       [](ExportManifest& m) {
         // A difference of a single second is enough, so timestamps take part in the hash at
         // full-second precision.
         m.created_at = Timestamp::from_unix_seconds(kNow.unix_seconds() + 1);
       }},
      {"created by", [](ExportManifest& m) { m.created_by = IdentityId::new_id(); }},
      {"hash digest",
       [](ExportManifest& m) {
         // Flips the lowest bit of the final byte of the 32-byte digest; a one-bit difference must
         // already fail.
         auto digest = m.manifest_hash.digest();
         digest[31] ^= 1;
         m.manifest_hash = ContentHash::from_parts(HashAlgorithm::kBlake3, digest);
       }},
      {"hash algorithm, same digest",
       [](ExportManifest& m) {
         // The digest bytes stay untouched and only the algorithm tag changes, so verification
         // compares the algorithm as well as the digest.
         m.manifest_hash =
             ContentHash::from_parts(HashAlgorithm::kSha256, m.manifest_hash.digest());
       }},
  };
  const ExportManifest original = built();
  for (const Case& c : kCases) {
    // Each case works on its own copy, so one tampering never leaks into the next case.
    ExportManifest m = original;
    c.tamper(m);
    const auto verdict = verify_manifest(m);
    ASSERT_FALSE(verdict.has_value()) << c.name;
    // The error names evidence_ids[0] of the tampered manifest. In the "evidence order" case that
    // is kSecond, not kFirst.
    EXPECT_EQ(verdict.error(), EngineError(EngineError::CustodyChainInvalid{
                                   m.evidence_ids[0], std::string(kMismatch)}))
        << c.name;
    EXPECT_EQ(verdict.error().message(), "chain of custody for evidence " +
                                             m.evidence_ids[0].debug_form() +
                                             " does not verify: " + std::string(kMismatch))
        << c.name;
  }
}

// With no evidence ids to name, each verification reports a newly generated id, so two calls on
// the same manifest name different ids while the reason stays kMismatch.
TEST(VerifyManifestTest, NamesAFreshEvidenceIdWhenATamperedManifestExportedNone) {
  Inputs in;
  in.evidence_ids.clear();
  ExportManifest m = built(in);
  m.created_by = IdentityId::new_id();
  const auto first = verify_manifest(m);
  const auto second = verify_manifest(m);
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value());
  const auto* a = first.error().get_if<EngineError::CustodyChainInvalid>();
  const auto* b = second.error().get_if<EngineError::CustodyChainInvalid>();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->reason, kMismatch);
  EXPECT_NE(a->evidence_id, b->evidence_id);
}

// `text` with the first occurrence of `from` replaced by `to`; fails the test when it is absent.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  // When from is absent the text is returned unchanged, so the case goes on running after the
  // expectation above has failed.
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

TEST(VerifyManifestTest, JudgesThePackageFileByItsParsedFields) {
  const ExportManifest m = built();
  const std::string pretty = keelstone::json::to_json(m, keelstone::json::Style::kPretty);
  const std::string compact = text_of(m);
  // Both snippets end in a comma, which assumes the key is not last in the compact text; in the
  // sorted order neither case_id nor created_by comes last.
  const std::string case_id = "\"case_id\":\"" + m.case_id.to_string() + "\",";
  const std::string created_by = "\"created_by\":\"" + m.created_by.to_string() + "\",";
  struct Case {
    std::string name;
    std::string file;
    bool verifies;
  };
  // Layout, key order, unknown keys and the case of identifier letters do not change the parsed
  // manifest, so those files verify. Changes that alter a parsed value, such as one character of
  // text or the order of evidence ids, do not verify.
  const Case kCases[] = {
      {"as written", pretty, true},
      {"compact", compact, true},
      {"keys reordered and an unknown key added",
       replaced(replaced(compact, case_id, "\"note\":[1,{\"a\":null}],"), created_by,
                created_by + case_id),
       true},
      {"reindented", replaced(pretty, "\n  \"limitations\"", "\n\n\t\t\"limitations\""), true},
      {"identifier in upper case",
       replaced(compact, m.case_id.to_string(),
                [&] {
                  // Upper-cases the case id's hex text. It still parses to the same id, and that
                  // id re-serialises in its usual form before hashing.
                  std::string upper = m.case_id.to_string();
                  for (char& ch : upper)
                    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                  return upper;
                }()),
       true},
      {"one character of a limitation",
       replaced(pretty, "never itself evidence.", "never itself evidence!"), false},
      {"decision explanation", replaced(pretty, "(unnamed)", "(unnamed) "), false},
      {"evidence order",
       replaced(compact, "[\"" + kFirst.to_string() + "\",\"" + kSecond.to_string() + "\"]",
                "[\"" + kSecond.to_string() + "\",\"" + kFirst.to_string() + "\"]"),
       false},
  };
  for (const Case& c : kCases) {
    // Every file must still parse; only the verification outcome differs between cases.
    const auto read = keelstone::json::from_json<ExportManifest>(c.file);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
    EXPECT_EQ(verify_manifest(*read).has_value(), c.verifies) << c.name;
  }
}

TEST(VerifyManifestTest, AFileWithoutTheEmptyListsVerifies) {
  Inputs in;
  in.sources.clear();
  in.redactions.clear();
  // Drops the empty sources and redaction_manifest keys entirely. Parsing fills them in as empty,
  // which hashes the same as the written empty values did.
  const std::string file = replaced(replaced(text_of(built(in)), R"("sources":[],)", ""),
                                    R"("redaction_manifest":{},)", "");
  const auto read = keelstone::json::from_json<ExportManifest>(file);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_TRUE(verify_manifest(*read).has_value());
}

}  // namespace
}  // namespace casewarden::engine
