// The claim commands: add, list.

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "casewarden/engine/claim.hpp"
#include "casewardenctl/cli/run.hpp"
#include "casewardenctl/store/fields.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/error/try.hpp"
#include "keelstone/json/enumeration.hpp"

namespace casewardenctl::cli {

namespace cc = casewarden::contracts;
using keelstone::json::display_name;

// Only ids of evidence and sources whose case_id matches the command's case are collected. The
// sets are given to create_claim beside the ids the claim cites. The claim is stored only after it
// was created and its line was printed.
CliResult<void> run(const ClaimAdd& cmd, Context& ctx) {
  store::PersistedState& state = ctx.state();
  // The found case is not used. The call only refuses an unknown case id before anything is
  // sealed.
  KEELSTONE_TRY(find_case(state, cmd.case_id));
  // A std::set holds each id once, however many items share it.
  std::set<cc::EvidenceId> case_evidence_ids;
  for (const cc::EvidenceItem& item : state.evidence) {
    if (item.case_id == cmd.case_id) case_evidence_ids.insert(item.id);
  }
  std::set<cc::SourceId> case_source_ids;
  for (const cc::Source& source : state.sources) {
    if (source.case_id == cmd.case_id) case_source_ids.insert(source.id);
  }
  // The store seals under whatever passphrase it is given; a mistyped one would leave a
  // statement that the real passphrase can never open.
  KEELSTONE_TRY(check_passphrase(state, ctx.passphrase()));
  // The statement is sealed only after the passphrase check has passed.
  KEELSTONE_TRY_ASSIGN(
      auto statement,
      store::seal_field(state, ctx.passphrase(), store::kPurposeClaimStatement, cmd.statement));
  // When create_claim refuses, its error is returned and the sealed statement is dropped, so
  // nothing is added to the state.
  KEELSTONE_TRY_ASSIGN(
      cc::Claim claim,
      casewarden::engine::create_claim(
          cmd.case_id, std::move(statement), cmd.claim_type, cmd.confidence,
          cmd.supporting_evidence, cmd.contradicting_evidence, cmd.sources, case_evidence_ids,
          case_source_ids, state.owner_identity_id, keelstone::contracts::Timestamp::now()));
  // Printed before the push: a line that cannot be written leaves the claim out of the state.
  KEELSTONE_TRY(ctx.print("claim created: " + claim.id.to_string() +
                          " type=" + std::string(display_name(claim.claim_type)) +
                          " confidence=" + std::string(display_name(claim.confidence)) + "\n"));
  state.claims.push_back(std::move(claim));
  return {};
}

// No find_case call is made here, so a case id with no claims, known or not, prints nothing.
CliResult<void> run(const ClaimList& cmd, Context& ctx) {
  const store::PersistedState& state = ctx.state();
  std::vector<const cc::Claim*> claims;
  std::vector<const keelstone::crypto::EncryptedEnvelope*> sealed;
  // Claims and their envelopes are pushed together, so statements[i] belongs to claims[i].
  for (const cc::Claim& claim : state.claims) {
    if (claim.case_id != cmd.case_id) continue;
    claims.push_back(&claim);
    sealed.push_back(&claim.statement_encrypted);
  }
  const std::vector<std::string> statements =
      display_texts(state, ctx.passphrase(), store::kPurposeClaimStatement, sealed);
  for (std::size_t i = 0; i < claims.size(); ++i) {
    const cc::Claim& claim = *claims[i];
    // The supports and contradicts figures are the counts of evidence ids stored on the claim, not
    // the ids themselves.
    KEELSTONE_TRY(ctx.print(
        claim.id.to_string() + "  " + pad(display_name(claim.claim_type), 14) + " " +
        pad(display_name(claim.confidence), 14) +
        " supports=" + std::to_string(claim.supporting_evidence_ids.size()) + " contradicts=" +
        std::to_string(claim.contradicting_evidence_ids.size()) + "  " + statements[i] + "\n"));
  }
  return {};
}

}  // namespace casewardenctl::cli
