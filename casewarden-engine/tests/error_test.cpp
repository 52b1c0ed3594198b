/*
 * Checks EngineError, the engine's error variant: the alternative index and exact message of each
 * case, how a CoreError passes through unchanged (by direct conversion and through
 * KEELSTONE_TRY_ASSIGN), and equality by alternative and fields. It also checks that messages show
 * only an id's eight-character prefix and never a hash in hex. Ids come from fixed text through
 * id_of, and hashes from ContentHash::from_parts, using digests that differ in one byte.
 */
#include "casewarden/engine/error.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <string>

#include "keelstone/error/try.hpp"

namespace casewarden::engine {
namespace {

using contracts::CaseId;
using contracts::CaseStatus;
using contracts::EvidenceId;
using contracts::Sensitivity;
using contracts::SourceId;
using keelstone::crypto::ContentHash;
using keelstone::crypto::HashAlgorithm;
using keelstone::error::CoreError;

// Parses fixed id text and dereferences the result without a check, so every caller here passes
// well-formed id text.
template <class Id>
Id id_of(std::string_view text) {
  return *Id::parse(text);
}

TEST(EngineErrorTest, EveryVariantHasItsFixedMessage) {
  const auto case_id = id_of<CaseId>("3f2a9c41-5b6d-4e7f-8a9b-0c1d2e3f4a5b");
  const auto source_id = id_of<SourceId>("0badf00d-0000-4000-8000-000000000000");
  const auto evidence_id = id_of<EvidenceId>("e1d2c3b4-ffff-4fff-bfff-ffffffffffff");
  // The two hashes differ only in the first digest byte, so the TamperDetected case below holds
  // two unequal hashes.
  const ContentHash recorded = ContentHash::from_parts(HashAlgorithm::kBlake3, {});
  ContentHash::Digest other{};
  other[0] = 1;
  const ContentHash recomputed = ContentHash::from_parts(HashAlgorithm::kBlake3, other);

  // Pairs an error with the alternative index it must report and the exact text of its message.
  struct Case {
    EngineError error;
    std::size_t index;
    const char* message;
  };
  // Indices run from 0 for any CoreError up to 13 for CustodyChainInvalid. Two core errors share
  // index 0 and both ExportNotAllowed cases share 10, so a field changes the message but not the
  // index. Ids print as the type name, their first eight characters and an ellipsis, e.g.
  // CaseId(3f2a9c41…). Enum values print in snake case, e.g. legal_hold.
  const Case cases[] = {
      {CoreError::encryption_failed(), 0, "encryption failed"},
      {CoreError::validation("bad input"), 0, "validation failed: bad input"},
      {EngineError::SensitivityDowngrade{case_id, Sensitivity::kLegalHold, Sensitivity::kHighRisk},
       1,
       "refused to downgrade sensitivity for case CaseId(3f2a9c41\u2026): legal_hold -> high_risk "
       "is not an escalation"},
      {EngineError::InvalidTransition{case_id, CaseStatus::kArchived, CaseStatus::kActive}, 2,
       "case CaseId(3f2a9c41\u2026) cannot transition archived -> active"},
      {EngineError::TenantMismatch{case_id}, 3,
       "case CaseId(3f2a9c41\u2026) does not belong to the requesting tenant"},
      {EngineError::EvidenceNotInCase{evidence_id}, 4,
       "claim references evidence EvidenceId(e1d2c3b4\u2026) which is not part of this case"},
      {EngineError::SourceNotInCase{source_id}, 5,
       "claim references source SourceId(0badf00d\u2026) which is not part of this case"},
      {EngineError::ConclusionWithoutEvidence{}, 6,
       "a conclusion-type claim requires at least one supporting evidence id"},
      {EngineError::NoSealedIdentity{source_id}, 7,
       "source SourceId(0badf00d\u2026) has no sealed identity to reveal"},
      {EngineError::SourceRevoked{source_id}, 8,
       "source SourceId(0badf00d\u2026) is revoked and its identity may not be revealed"},
      {EngineError::RevealNotAllowed{source_id}, 9,
       "identity reveal for source SourceId(0badf00d\u2026) requires an explicit Allow policy "
       "decision"},
      {EngineError::ExportNotAllowed{case_id, Sensitivity::kLow}, 10,
       "export for case CaseId(3f2a9c41\u2026) requires an explicit Allow policy decision because "
       "its sensitivity (low) requires source protection"},
      {EngineError::ExportNotAllowed{case_id, Sensitivity::kSourceSensitive}, 10,
       "export for case CaseId(3f2a9c41\u2026) requires an explicit Allow policy decision because "
       "its sensitivity (source_sensitive) requires source protection"},
      {EngineError::UnconfirmedRedactions{case_id}, 11,
       "export for case CaseId(3f2a9c41\u2026) includes redactions that have not been previewed "
       "and confirmed"},
      {EngineError::TamperDetected{evidence_id, recorded, recomputed}, 12,
       "evidence EvidenceId(e1d2c3b4\u2026) failed hash verification: recorded and recomputed "
       "hashes differ"},
      {EngineError::CustodyChainInvalid{evidence_id,
                                        "export manifest hash does not match its contents"},
       13,
       "chain of custody for evidence EvidenceId(e1d2c3b4\u2026) does not verify: export manifest "
       "hash does not match its contents"},
  };
  for (const auto& c : cases) {
    // Streaming the expected message into the index check names the failing row.
    EXPECT_EQ(c.error.index(), c.index) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(EngineErrorTest, CoreErrorPassesThroughUnchanged) {
  const CoreError core = CoreError::signature_invalid();
  // EngineError converts implicitly from CoreError into its Core alternative.
  const EngineError e = core;
  ASSERT_TRUE(e.is<EngineError::Core>());
  EXPECT_EQ(*e.get_if<EngineError::Core>(), core);
  EXPECT_EQ(e.message(), core.message());

  const auto failing = []() -> keelstone::error::CoreResult<int> {
    return std::unexpected(CoreError::decryption_failed());
  };
  // KEELSTONE_TRY_ASSIGN returns early on the failing CoreResult, so v + 1 is never reached. The
  // CoreError arrives in EngineResult as EngineError::Core, and its message is unchanged.
  const auto engine_step = [&]() -> EngineResult<int> {
    KEELSTONE_TRY_ASSIGN(int v, failing());
    return v + 1;
  };
  const EngineResult<int> r = engine_step();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<EngineError::Core>());
  EXPECT_EQ(r.error().message(), "decryption failed");
}

// Equality is by alternative and fields. The table holds pairs that print alike (a core error
// passed on and the same core error; two tamper findings with other hashes) and must still differ.
TEST(EngineErrorTest, ComparesByAlternativeAndFields) {
  const auto case_a = id_of<CaseId>("3f2a9c41-5b6d-4e7f-8a9b-0c1d2e3f4a5b");
  // case_b and source_id share the same text but are different id types; only case_b is used, to
  // give a second TenantMismatch.
  const auto case_b = id_of<CaseId>("0badf00d-0000-4000-8000-000000000000");
  const auto source_id = id_of<SourceId>("0badf00d-0000-4000-8000-000000000000");
  const auto evidence_id = id_of<EvidenceId>("e1d2c3b4-ffff-4fff-bfff-ffffffffffff");
  ContentHash::Digest other{};
  other[0] = 1;
  const ContentHash zero = ContentHash::from_parts(HashAlgorithm::kBlake3, {});
  const ContentHash one = ContentHash::from_parts(HashAlgorithm::kBlake3, other);

  // Entries that share an alternative differ in one field only, so each field takes part in
  // equality.
  const EngineError errors[] = {
      CoreError::encryption_failed(),
      CoreError::decryption_failed(),
      CoreError::validation("a"),
      CoreError::validation("b"),
      EngineError::SensitivityDowngrade{case_a, Sensitivity::kLegalHold, Sensitivity::kHighRisk},
      EngineError::SensitivityDowngrade{case_a, Sensitivity::kLegalHold, Sensitivity::kLow},
      EngineError::InvalidTransition{case_a, CaseStatus::kArchived, CaseStatus::kActive},
      EngineError::TenantMismatch{case_a},
      EngineError::TenantMismatch{case_b},
      EngineError::EvidenceNotInCase{evidence_id},
      EngineError::SourceNotInCase{source_id},
      EngineError::ConclusionWithoutEvidence{},
      EngineError::NoSealedIdentity{source_id},
      EngineError::SourceRevoked{source_id},
      EngineError::RevealNotAllowed{source_id},
      EngineError::ExportNotAllowed{case_a, Sensitivity::kLow},
      EngineError::ExportNotAllowed{case_a, Sensitivity::kSourceSensitive},
      EngineError::UnconfirmedRedactions{case_a},
      EngineError::TamperDetected{evidence_id, zero, one},
      EngineError::TamperDetected{evidence_id, one, zero},
      EngineError::CustodyChainInvalid{evidence_id, "a"},
      EngineError::CustodyChainInvalid{evidence_id, "b"},
  };
  // There are 22 entries, so this makes 22 copy-equality checks and 22 × 21 = 462 inequality
  // checks, one for each ordered pair.
  for (std::size_t i = 0; i < std::size(errors); ++i) {
    const EngineError copy = errors[i];
    EXPECT_EQ(copy, errors[i]);
    for (std::size_t j = 0; j < std::size(errors); ++j) {
      if (i == j) continue;
      EXPECT_NE(errors[i], errors[j]) << i << " vs " << j;
    }
  }
}

// Both ids share the first eight characters, so their messages match while the errors still
// compare unequal by field.
TEST(EngineErrorTest, IdsSharingTheirPrefixPrintAlike) {
  const auto a = id_of<CaseId>("3f2a9c41-0000-4000-8000-000000000000");
  const auto b = id_of<CaseId>("3f2a9c41-ffff-4fff-bfff-ffffffffffff");
  const EngineError ea = EngineError::TenantMismatch{a};
  const EngineError eb = EngineError::TenantMismatch{b};
  EXPECT_EQ(ea.message(), eb.message());
  EXPECT_NE(ea, eb);
  // The full id text never appears in the message, only its prefix.
  EXPECT_EQ(ea.message().find(a.to_string()), std::string::npos);
}

TEST(EngineErrorTest, TamperDetectedCarriesBothHashes) {
  ContentHash::Digest d1{};
  ContentHash::Digest d2{};
  // Byte 31 is the last of a 32-byte digest, so the two hashes differ only at the end.
  d2[31] = 0xff;
  const auto recorded = ContentHash::from_parts(HashAlgorithm::kBlake3, d1);
  const auto recomputed = ContentHash::from_parts(HashAlgorithm::kBlake3, d2);
  const EngineError e = EngineError::TamperDetected{EvidenceId::new_id(), recorded, recomputed};
  // get_if yields a pointer to the alternative only when it is the active one, and null otherwise.
  const auto* tamper = e.get_if<EngineError::TamperDetected>();
  ASSERT_NE(tamper, nullptr);
  EXPECT_EQ(tamper->recorded, recorded);
  EXPECT_EQ(tamper->recomputed, recomputed);
  // The message leaves out the hex of the hash, although the error still carries both hashes.
  EXPECT_EQ(e.message().find(recorded.to_hex()), std::string::npos);
}

}  // namespace
}  // namespace casewarden::engine
