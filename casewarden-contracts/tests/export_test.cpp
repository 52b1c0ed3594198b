/*
 * Tests the JSON form of an export manifest: the eleven keys it writes and their order, how the
 * redaction map and its markers are laid out, that reading gives back what was written in compact,
 * pretty and array forms, and which malformed inputs are refused with which messages. The builders
 * make one manifest with every field filled and a copy with its three collections cleared.
 * Malformed inputs are made by editing the written text of a good manifest. Read results are
 * compared by their JSON text.
 */
#include "casewarden/contracts/export.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "casewarden/test_support.hpp"
#include "keelstone/json/json.hpp"

namespace casewarden::contracts {
namespace {

using casewarden::test_support::in_quotes;
using keelstone::contracts::IdentityId;
using keelstone::contracts::Timestamp;
using keelstone::crypto::ContentHash;
using keelstone::policy::Decision;
using keelstone::policy::MatchedRule;
using keelstone::policy::PolicyDecision;
using keelstone::policy::PolicySeverity;
using keelstone::redaction::RedactionMarker;
using keelstone::redaction::RedactionMarkers;
using keelstone::redaction::RedactionReason;

// Parses a literal into any identifier type and dereferences the result without a check, so
// callers pass only texts known to parse.
template <class Id>
Id id(std::string_view text) {
  return *Id::parse(text);
}

// Same precondition as `id`: the text must be a valid timestamp, since the result is dereferenced
// unchecked.
Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

// Builds a hash from the "blake3:" prefix and 64 copies of one digit, so `hash('a')` and
// `hash('b')` are distinct and easy to find in written text; the layout test looks for
// "blake3:bbbb".
ContentHash hash(char digit) { return *ContentHash::from_str("blake3:" + std::string(64, digit)); }

// The label text must be accepted by `try_from`. The full manifest passes "  padded " to show that
// surrounding spaces survive writing and reading back.
SourceLabel label(std::string text) { return *SourceLabel::try_from(std::move(text)); }

// Two evidence identifiers whose texts sort low before high. The full manifest lists the high one
// first, so output in given order can be told apart from output in identifier order.
constexpr char kEvidenceLow[] = "00000000-0000-4000-8000-0000000000e1";
constexpr char kEvidenceHigh[] = "ffffffff-0000-4000-8000-0000000000e2";

// The authorizing decision for both manifests: a single allowing rule, with every optional field
// left null.
PolicyDecision allow_decision() {
  return PolicyDecision{
      .decision_id = id<keelstone::contracts::DecisionId>("d0000000-0000-4000-8000-000000000001"),
      .policy_id = id<keelstone::contracts::PolicyId>("90000000-0000-4000-8000-000000000001"),
      .policy_version = 2,
      .decision = Decision::kAllow,
      .severity = PolicySeverity::kInfo,
      .matched_rules = {MatchedRule{"r-1", std::nullopt, Decision::kAllow}},
      .explanation = "matched rule \"r-1\" (unnamed) in ruleset x v2",
      .input_hash = hash('a'),
      .evaluated_at = at("2024-05-01T09:30:00Z"),
      .expires_at = std::nullopt,
      .metadata_encrypted = std::nullopt,
  };
}

// A manifest with something in every field; the evidence list names the higher identifier first.
ExportManifest full_manifest() {
  // The first marker sets only a field path and a reason. The second also sets `applied_at` and
  // `applied_by`, and its third optional stays null. The redaction-layout test expects each null
  // field to be left out of the JSON.
  RedactionMarkers markers;
  markers.push(RedactionMarker{"body.name", RedactionReason::kPersonalData, std::nullopt,
                               std::nullopt, std::nullopt});
  markers.push(RedactionMarker{"gps", RedactionReason::kSubjectRequest, std::nullopt,
                               at("2024-05-01T09:00:00Z"),
                               id<IdentityId>("11111111-0000-4000-8000-000000000001")});
  // The redaction map is given high first, and the low identifier maps to an empty marker list, so
  // the written form shows both identifier ordering and an empty list.
  return ExportManifest{
      .id = id<ExportId>("e0000000-0000-4000-8000-000000000001"),
      .case_id = id<CaseId>("c0000000-0000-4000-8000-000000000001"),
      .evidence_ids = {id<EvidenceId>(kEvidenceHigh), id<EvidenceId>(kEvidenceLow)},
      .sources = {label("Informant A"), label("  padded ")},
      .redaction_manifest = {{id<EvidenceId>(kEvidenceHigh), markers},
                             {id<EvidenceId>(kEvidenceLow), RedactionMarkers{}}},
      .case_sensitivity_at_export = Sensitivity::kSourceSensitive,
      .authorizing_decision = allow_decision(),
      .limitations = limitation_texts(),
      .created_at = at("2024-05-01T10:00:00Z"),
      .created_by = id<IdentityId>("11111111-0000-4000-8000-000000000001"),
      .manifest_hash = hash('b'),
  };
}

// Clears only evidence, sources and redactions. The limitations, decision and hash stay filled,
// which shows those three keys are still written, not dropped, when empty.
ExportManifest empty_manifest() {
  ExportManifest m = full_manifest();
  m.evidence_ids.clear();
  m.sources.clear();
  m.redaction_manifest.clear();
  return m;
}

// Returns the keys in the order the object holds them; the key-order test depends on that order
// matching the written order.
std::vector<std::string> keys_of(const keelstone::json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.as<keelstone::json::Value::Object>()) keys.push_back(key);
  return keys;
}

// Compact text of a single JSON value; used to splice members into array forms.
std::string text_of(const keelstone::json::Value& value) {
  keelstone::json::ByteWriter out(keelstone::json::Style::kCompact);
  out.value(value);
  return out.take();
}

// Manifests hold no equality of their own; their JSON text shows every field.
std::string text_of(const ExportManifest& m) { return keelstone::json::to_json(m); }

// `text` with the first occurrence of `from` replaced by `to`; fails the test when it is absent.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  // Replacing only when found lets the test carry on and report through the EXPECT above.
  // `std::string::replace` with `npos` as the position would throw `std::out_of_range`.
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// ASCII upper-casing. Each char is cast to unsigned char because passing a negative char to
// `std::toupper` is undefined behaviour. Used to make a second spelling of an evidence identifier.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// `limitation_texts()` is the fixed list that the builders put into `limitations`; both its order
// and its wording are checked exactly.
TEST(ExportManifestTest, CarriesTheFourLimitationsInOrder) {
  EXPECT_EQ(limitation_texts(),
            (std::vector<std::string>{
                "AI-generated content, if any, is labelled and is never itself evidence.",
                "Redactions are disclosed in redaction_manifest below; original evidence hashes "
                "are unaffected by redaction.",
                "Confidence and reliability labels reflect analyst judgement, not a computed or "
                "automated score.",
                "Human source identities are never included in this export, regardless of what "
                "was recorded internally.",
            }));
}

// The same eleven keys in the same order must appear for both the full and the emptied manifest.
// Empty collections are written as `[]` and `{}`, not left out.
TEST(ExportManifestTest, WritesAllElevenKeysInOrderEvenWhenEmpty) {
  const std::vector<std::string> kKeys = {"id",
                                          "case_id",
                                          "evidence_ids",
                                          "sources",
                                          "redaction_manifest",
                                          "case_sensitivity_at_export",
                                          "authorizing_decision",
                                          "limitations",
                                          "created_at",
                                          "created_by",
                                          "manifest_hash"};
  for (const ExportManifest& m : {full_manifest(), empty_manifest()}) {
    EXPECT_EQ(keys_of(keelstone::json::to_value(m)), kKeys);
  }
  // Compact output has no whitespace, so the three empty collections and the sensitivity word can
  // be found as one contiguous run.
  const std::string compact = keelstone::json::to_json(empty_manifest());
  EXPECT_NE(compact.find(R"("evidence_ids":[],"sources":[],"redaction_manifest":{},)"
                         R"("case_sensitivity_at_export":"source_sensitive",)"),
            std::string::npos)
      << compact;
  EXPECT_NE(compact.find(R"("manifest_hash":"blake3:bbbb)"), std::string::npos) << compact;
}

TEST(ExportManifestTest, WritesTheRedactionManifestInIdentifierOrderWithMarkerOmissions) {
  const std::string compact = keelstone::json::to_json(full_manifest());
  // The low identifier comes first even though it was given second. Its empty list is written as
  // `[]`. The first marker writes only `field_path` and `reason`. The second writes `applied_at`
  // and `applied_by` but leaves out its third, null field.
  const std::string expected =
      std::string(R"("redaction_manifest":{")") + kEvidenceLow + R"(":[],")" + kEvidenceHigh +
      R"(":[{"field_path":"body.name","reason":"personal_data"},)"
      R"({"field_path":"gps","reason":"subject_request","applied_at":"2024-05-01T09:00:00Z",)"
      R"("applied_by":"11111111-0000-4000-8000-000000000001"}]})";
  EXPECT_NE(compact.find(expected), std::string::npos) << compact;
  // The evidence list keeps the order it was given in.
  EXPECT_NE(compact.find(std::string(R"("evidence_ids":[")") + kEvidenceHigh + R"(",")" +
                         kEvidenceLow + R"("])"),
            std::string::npos)
      << compact;
}

// Pretty style puts each member on its own line with a two-space indent and `": "`, indents nested
// array items by four spaces, and ends with a newline and `}`. The last value is the hash string,
// hence the `"\n}` ending.
TEST(ExportManifestTest, WritesThePackageLayout) {
  const std::string pretty =
      keelstone::json::to_json(empty_manifest(), keelstone::json::Style::kPretty);
  EXPECT_TRUE(pretty.starts_with("{\n  \"id\": \"e0000000-0000-4000-8000-000000000001\",\n"))
      << pretty;
  EXPECT_NE(pretty.find("\n  \"sources\": [],\n  \"redaction_manifest\": {},\n"), std::string::npos)
      << pretty;
  EXPECT_NE(pretty.find("\n  \"limitations\": [\n    \"AI-generated"), std::string::npos) << pretty;
  EXPECT_TRUE(pretty.ends_with("\"\n}")) << pretty;
}

// Four round trips, two manifests times two styles. Each must parse and give the same compact text
// as the original.
TEST(ExportManifestTest, ReadsBackWhatItWrites) {
  for (const ExportManifest& m : {full_manifest(), empty_manifest()}) {
    for (const auto style : {keelstone::json::Style::kCompact, keelstone::json::Style::kPretty}) {
      const auto read =
          keelstone::json::from_json<ExportManifest>(keelstone::json::to_json(m, style));
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(text_of(*read), text_of(m));
    }
  }
}

TEST(ExportManifestTest, ReadsMissingSourcesAndRedactionsAsEmptyAndTheArrayForm) {
  const std::string compact = keelstone::json::to_json(empty_manifest());
  // Removing the `sources` and `redaction_manifest` keys entirely must read as empty collections,
  // matching the emptied manifest exactly.
  const std::string without =
      replaced(replaced(compact, R"("sources":[],)", ""), R"("redaction_manifest":{},)", "");
  const auto read = keelstone::json::from_json<ExportManifest>(without);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(text_of(*read), text_of(empty_manifest()));

  // The array form: the values of the object in order.
  std::string array = "[";
  const ExportManifest full = full_manifest();
  const keelstone::json::Value tree = keelstone::json::to_value(full);
  for (const auto& [key, value] : tree.as<keelstone::json::Value::Object>()) {
    // A length above one means a value already follows `[`, so a comma is needed first.
    if (array.size() > 1) array += ",";
    // Values go in written key order, so positions in the array match the eleven fields.
    array += text_of(value);
  }
  array += "]";
  const auto from_array = keelstone::json::from_json<ExportManifest>(array);
  ASSERT_TRUE(from_array.has_value()) << from_array.error().message;
  EXPECT_EQ(text_of(*from_array), text_of(full));
}

TEST(ExportManifestTest, RefusesMalformedManifests) {
  // Every case edits the full manifest's compact text. Only the message prefix is compared,
  // because the column differs from case to case.
  const std::string compact = keelstone::json::to_json(full_manifest());
  const std::string evidence_key = std::string("\"") + kEvidenceLow + "\":[]";
  struct Case {
    std::string name;
    std::string json;
    std::string message_start;
  };
  const Case kCases[] = {
      {"no evidence_ids", replaced(compact, R"("evidence_ids":)", R"("evidence":)"),
       "missing field `evidence_ids` at line 1 column 1"},
      {"no manifest_hash", replaced(compact, R"("manifest_hash":)", R"("hash":)"),
       "missing field `manifest_hash` at line 1 column 1"},
      {"limitations missing", replaced(compact, R"("limitations":)", R"("limits":)"),
       "missing field `limitations` at line 1 column 1"},
      {"blank source label", replaced(compact, R"("Informant A")", R"(" \t ")"),
       "source label must not be empty at line 1 column "},
      {"source label of 129 bytes",
       replaced(compact, R"("Informant A")", in_quotes(std::string(129, 'x'))),
       "source label too long: 129 bytes (max 128) at line 1 column "},
      {"sources null", replaced(compact, R"("sources":[)", R"("sources":null,"x":[)"),
       "invalid type: null, expected a sequence at line 1 column "},
      {"redaction_manifest null",
       replaced(compact, R"("redaction_manifest":{)", R"("redaction_manifest":null,"x":{)"),
       "invalid type: null, expected a map at line 1 column "},
      {"marker list null",
       replaced(compact, evidence_key, std::string("\"") + kEvidenceLow + "\":null"),
       "invalid type: null, expected a sequence at line 1 column "},
      // One identifier in two spellings would otherwise let a second marker list slip past the
      // hash, which covers only what is read.
      {"the same redaction key in two spellings",
       replaced(compact, evidence_key,
                evidence_key + ",\"" + upper(kEvidenceLow) + "\":[{\"field_path\":\"x\"," +
                    "\"reason\":\"secret\"}]"),
       "duplicate key `" + upper(kEvidenceLow) + "` at line 1 column "},
      {"sensitivity in another spelling",
       replaced(compact, R"("source_sensitive")", R"("source-sensitive")"),
       "unknown variant `source-sensitive`, expected one of `low`, `internal`, `confidential`, "
       "`source_sensitive`, `high_risk`, `legal_hold` at line 1 column "},
      {"duplicate key", replaced(compact, R"("case_id":)", R"("id":"x","case_id":)"),
       "duplicate field `id` at line 1 column "},
      {"not an object", "\"manifest\"",
       "invalid type: string \"manifest\", expected struct ExportManifest at line 1 column 1"},
  };
  for (const Case& c : kCases) {
    const auto read = keelstone::json::from_json<ExportManifest>(c.json);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_TRUE(read.error().message.starts_with(c.message_start))
        << c.name << ": " << read.error().message;
  }
}

// Lengths 3, 10 and 12 around the required 11. Each must fail with the same message, naming the
// given length.
TEST(ExportManifestTest, RefusesArraysThatAreNotElevenLong) {
  const keelstone::json::Value tree = keelstone::json::to_value(full_manifest());
  const auto& members = tree.as<keelstone::json::Value::Object>();
  for (const std::size_t length : {std::size_t{3}, std::size_t{10}, std::size_t{12}}) {
    std::string array = "[";
    for (std::size_t i = 0; i < length; ++i) {
      if (i > 0) array += ",";
      // Positions past the manifest's eleven members, which only arise at length 12, are filled
      // with `null`.
      array += i < members.size() ? text_of(members[i].second) : "null";
    }
    array += "]";
    const auto read = keelstone::json::from_json<ExportManifest>(array);
    ASSERT_FALSE(read.has_value()) << length;
    EXPECT_EQ(read.error().message, "invalid length " + std::to_string(length) +
                                        ", expected struct ExportManifest with 11 elements at "
                                        "line 1 column 1");
  }
}

// A redaction key that does not parse as an evidence identifier is refused. Only the location
// suffix is checked, since the rest of the message comes from the identifier reader.
TEST(ExportManifestTest, RefusesARedactionKeyThatIsNotAnEvidenceIdentifier) {
  const std::string json =
      replaced(keelstone::json::to_json(full_manifest()),
               std::string("\"") + kEvidenceLow + "\":[]", R"("not-an-id":[])");
  const auto read = keelstone::json::from_json<ExportManifest>(json);
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().message.find(" at line 1 column "), std::string::npos)
      << read.error().message;
}

}  // namespace
}  // namespace casewarden::contracts
