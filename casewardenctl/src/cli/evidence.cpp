// The evidence commands: import, list, verify, custody.

#include <future>
#include <optional>
#include <string>
#include <utility>

#include "casewarden/engine/evidence.hpp"
#include "casewardenctl/cli/run.hpp"
#include "casewardenctl/store/fields.hpp"
#include "casewardenctl/store/file_bytes.hpp"
#include "casewardenctl/store/fs.hpp"
#include "casewardenctl/store/signing_key.hpp"
#include "keelstone/audit/event.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/error/try.hpp"
#include "keelstone/json/enumeration.hpp"
#include "keelstone/retention/retention_class.hpp"

namespace casewardenctl::cli {

namespace {

namespace cc = casewarden::contracts;
namespace engine = casewarden::engine;

// The content of a file, mapped rather than copied: evidence may be larger than the memory the
// program can take.
CliResult<store::FileBytes> read_whole(const std::filesystem::path& path) {
  auto content = store::FileBytes::read(path);
  if (!content) return std::unexpected(CliError::io(content.error()));
  return std::move(*content);
}

// The item's stored custody log, or an empty one when the workspace holds none for it.
engine::CustodyLog log_of(const store::PersistedState& state, const cc::EvidenceId& id) {
  const auto found = state.custody_logs.find(id);
  return found == state.custody_logs.end() ? engine::CustodyLog() : found->second;
}

// The action is stored in the clear, and an edit of the workspace file can put anything in it:
// shown escaped, it cannot repaint the line or fake the chain's verdict below it.
std::string custody_line(const keelstone::audit::SignedAuditEvent& signed_event) {
  const keelstone::audit::AuditEvent& event = signed_event.event;
  return "seq=" + pad(std::to_string(signed_event.sequence), 4) + " " +
         pad(keelstone::contracts::debug_escape_controls(event.action), 32) +
         " result=" + std::string(keelstone::json::display_name(event.result)) +
         " at=" + event.occurred_at.to_rfc3339() + "\n";
}

}  // namespace

CliResult<void> run(const EvidenceImport& cmd, Context& ctx) {
  store::PersistedState& state = ctx.state();
  KEELSTONE_TRY(find_case(state, cmd.case_id));
  KEELSTONE_TRY_ASSIGN(const store::FileBytes content, read_whole(cmd.file));
  // Unlocking the signing key is the passphrase check, made before the title is sealed: under a
  // mistyped passphrase the title would seal under a key that nobody holds. The key so unlocked
  // signs the import event.
  KEELSTONE_TRY_ASSIGN(const keelstone::crypto::SigningKey key,
                       store::unlock_signing_key(state, ctx.passphrase()));
  KEELSTONE_TRY_ASSIGN(auto title, store::seal_field(state, ctx.passphrase(),
                                                     store::kPurposeEvidenceTitle, cmd.title));
  // The bytes go to disk while they are hashed: for a large file both take long, and neither
  // needs the other. The writer reads the same mapping.
  auto staged = std::async(std::launch::async, [&] {
    return store::StagedFile::write(ctx.workspace().objects_dir, content.bytes());
  });
  const auto object_reference = keelstone::contracts::ObjectId::new_id();
  const auto now = keelstone::contracts::Timestamp::now();
  auto imported =
      engine::import_evidence(cmd.case_id, content.bytes(), cmd.evidence_type, object_reference,
                              std::move(title), std::nullopt, cmd.source, state.owner_identity_id,
                              keelstone::retention::RetentionClass::kOperational, now, key);
  // Waited for on every path: the writer uses the mapping, and a staged file that is not placed
  // is removed when it is dropped.
  auto blob = staged.get();
  if (!imported) return std::unexpected(std::move(imported).error());
  // The blob reaches stable storage, under its final name, before the state that points at it is
  // saved: after a crash the saved state never names bytes that were lost, which the next verify
  // would take for tampering. objects/ is not made here; a workspace without it refuses.
  if (!blob) return std::unexpected(CliError::io(blob.error()));
  if (auto placed = blob->place(store::object_path(ctx.workspace(), imported->item.id)); !placed) {
    return std::unexpected(CliError::io(placed.error()));
  }
  KEELSTONE_TRY(ctx.print("evidence imported: " + imported->item.id.to_string() +
                          " hash=" + imported->item.original_hash.to_string() + "\n"));
  state.custody_logs.insert_or_assign(imported->item.id, std::move(imported->log));
  state.evidence.push_back(std::move(imported->item));
  return {};
}

CliResult<void> run(const EvidenceList& cmd, Context& ctx) {
  for (const cc::EvidenceItem& item : ctx.state().evidence) {
    if (item.case_id != cmd.case_id) continue;
    KEELSTONE_TRY(ctx.print(item.id.to_string() + "  " +
                            pad(keelstone::json::display_name(item.evidence_type), 10) + " " +
                            pad(keelstone::json::display_name(item.chain_of_custody_state), 10) +
                            " " + item.original_hash.to_string() + "\n"));
  }
  return {};
}

CliResult<void> run(const EvidenceVerify& cmd, Context& ctx) {
  store::PersistedState& state = ctx.state();
  KEELSTONE_TRY_ASSIGN(const cc::EvidenceItem* item, find_evidence(state, cmd.evidence));
  KEELSTONE_TRY_ASSIGN(const store::FileBytes content,
                       read_whole(store::object_path(ctx.workspace(), item->id)));
  KEELSTONE_TRY_ASSIGN(const keelstone::crypto::SigningKey key,
                       store::unlock_signing_key(state, ctx.passphrase()));
  engine::CustodyLog log = log_of(state, item->id);
  const auto now = keelstone::contracts::Timestamp::now();
  auto outcome =
      engine::verify_evidence(*item, content.bytes(), state.owner_identity_id, now, key, log);
  const std::string id = item->id.to_string();
  state.custody_logs.insert_or_assign(item->id, std::move(log));
  // The verification is on record before its verdict is shown.
  KEELSTONE_TRY(ctx.save());
  if (outcome) return ctx.print("VERIFIED: evidence " + id + " matches its recorded hash\n");
  CliError tamper(std::move(outcome).error());
  // The verdict is the command's error even when its line cannot be written: the status and the
  // error line must still say that the evidence did not verify.
  (void)ctx.print("TAMPER DETECTED: " + tamper.message() + "\n");
  return std::unexpected(std::move(tamper));
}

CliResult<void> run(const EvidenceCustody& cmd, Context& ctx) {
  store::PersistedState& state = ctx.state();
  KEELSTONE_TRY_ASSIGN(const cc::EvidenceItem* item, find_evidence(state, cmd.evidence));
  KEELSTONE_TRY_ASSIGN(const keelstone::crypto::SigningKey key,
                       store::unlock_signing_key(state, ctx.passphrase()));
  const engine::CustodyLog log = log_of(state, item->id);
  auto outcome = log.verify(item->id, key.verifying_key());
  for (const auto& event : log.events()) KEELSTONE_TRY(ctx.print(custody_line(event)));
  if (outcome) {
    return ctx.print("chain verify: PASS (" + std::to_string(log.size()) + " events)\n");
  }
  CliError broken(std::move(outcome).error());
  // As for verify: a chain that fails is the command's error whether or not its line is written.
  (void)ctx.print("chain verify: FAIL — " + broken.message() + "\n");
  return std::unexpected(std::move(broken));
}

}  // namespace casewardenctl::cli
