// The evidence commands: import, list, verify, custody.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "beside.hpp"
#include "casewarden/engine/evidence.hpp"
#include "casewardenctl/cli/run.hpp"
#include "casewardenctl/store/fields.hpp"
#include "casewardenctl/store/file_stream.hpp"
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
using detail::Beside;

// An evidence file, to be read as a stream of pieces rather than whole: evidence may be larger
// than the memory the program can take, and may change while it is read.
CliResult<store::FileReader> open_evidence(const std::filesystem::path& path) {
  auto reader = store::FileReader::open(path);
  if (!reader) return std::unexpected(CliError::io(reader.error()));
  return std::move(*reader);
}

// An evidence file of the workspace, read through the objects/ it holds.
CliResult<store::FileReader> open_object(const store::Workspace& workspace,
                                         const cc::EvidenceId& id) {
  KEELSTONE_TRY_ASSIGN(const int objects, store::objects_directory(workspace));
  auto reader = store::FileReader::open_at(objects, store::object_name(id));
  if (!reader) return std::unexpected(CliError::io(reader.error()));
  return std::move(*reader);
}

// The sealed title of an import and the key that signs it, made together beside the copy.
struct TitleAndKey {
  keelstone::crypto::EncryptedEnvelope title;
  keelstone::crypto::SigningKey key;
};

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
  // The import records its evidence file in workspace.pending: a file there that is not such a
  // record is refused now, before the evidence is read.
  KEELSTONE_TRY(store::check_pending_replaceable(ctx.workspace()));
  KEELSTONE_TRY_ASSIGN(store::FileReader source, open_evidence(cmd.file));
  // The title is sealed and the signing key unlocked while the file is copied: for a large file
  // the copy and the two key derivations all take long, and none needs another. One after the
  // other on one thread, so that no more than one derivation's memory is taken at a time. The
  // errors are reported in the order read, seal, unlock, whichever happened first: a file that
  // cannot be read is the error even under a wrong passphrase.
  Beside<CliResult<TitleAndKey>> sealing([&]() -> CliResult<TitleAndKey> {
    KEELSTONE_TRY_ASSIGN(auto title, store::seal_field(state, ctx.passphrase(),
                                                       store::kPurposeEvidenceTitle, cmd.title));
    // Unlocking the key is the passphrase check: under a mistyped passphrase the title sealed
    // under a key that nobody holds, and it is dropped unused.
    KEELSTONE_TRY_ASSIGN(auto key, store::unlock_signing_key(state, ctx.passphrase()));
    return TitleAndKey{std::move(title), std::move(key)};
  });
  // Each byte is read once, and the hash recorded is the hash of the bytes stored, whatever the
  // source file does meanwhile (grows, shrinks, is rewritten).
  // objects/ is not made here; a workspace without it refuses.
  const store::Workspace& workspace = ctx.workspace();
  auto copy = workspace.objects
                  ? store::stage_hashed_copy(source, workspace.objects.get())
                  : store::FsResult<store::HashedCopy>(std::unexpected(workspace.objects_error));
  auto sealed = sealing.get();
  if (!copy) return std::unexpected(CliError::io(copy.error()));
  KEELSTONE_TRY_ASSIGN(TitleAndKey made, std::move(sealed));
  const auto object_reference = keelstone::contracts::ObjectId::new_id();
  const auto now = keelstone::contracts::Timestamp::now();
  // A failed import drops the staged copy, which removes it.
  KEELSTONE_TRY_ASSIGN(auto imported,
                       engine::import_evidence(
                           cmd.case_id, copy->hash, cmd.evidence_type, object_reference,
                           std::move(made.title), std::nullopt, cmd.source, state.owner_identity_id,
                           keelstone::retention::RetentionClass::kOperational, now, made.key));
  // The blob reaches stable storage, under its final name, before the state that points at it is
  // saved: after a crash the saved state never names bytes that were lost, which the next verify
  // would take for tampering. objects/ is not made here; a workspace without it refuses.
  // Recorded as pending first: should the command be killed before its save, the next command
  // that changes the workspace knows the file for this workspace's own, and removes it.
  KEELSTONE_TRY(store::record_pending(ctx.workspace(), imported.item.id, ctx.fs()));
  const std::string blob = store::object_name(imported.item.id);
  // Should the command fail from here on (the blob's directory flush, the result line, the
  // save), no state names the blob: it goes too. Registered before the move, which may fail
  // after the file is in place.
  ctx.on_failure([objects = workspace.objects.get(), blob] {
    store::system_file_system().remove(objects, blob);
  });
  if (auto placed = copy->file.place(blob); !placed) {
    return std::unexpected(CliError::io(placed.error()));
  }
  KEELSTONE_TRY(ctx.print("evidence imported: " + imported.item.id.to_string() +
                          " hash=" + imported.item.original_hash.to_string() + "\n"));
  state.custody_logs.insert_or_assign(imported.item.id, std::move(imported.log));
  state.evidence.push_back(std::move(imported.item));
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
  KEELSTONE_TRY_ASSIGN(store::FileReader blob, open_object(ctx.workspace(), item->id));
  // The key is unlocked while the blob is hashed: for a large blob both take long, and neither
  // needs the other. A blob that cannot be read is still the first error reported.
  Beside<CliResult<keelstone::crypto::SigningKey>> unlocking(
      [&] { return store::unlock_signing_key(state, ctx.passphrase()); });
  // A blob changed while it is read gives another hash, never a fault.
  const auto recomputed = store::hash_file(blob);
  auto unlocked = unlocking.get();
  if (!recomputed) return std::unexpected(CliError::io(recomputed.error()));
  KEELSTONE_TRY_ASSIGN(const keelstone::crypto::SigningKey key, std::move(unlocked));
  engine::CustodyLog log = log_of(state, item->id);
  const auto now = keelstone::contracts::Timestamp::now();
  auto outcome =
      engine::verify_evidence(*item, *recomputed, state.owner_identity_id, now, key, log);
  const std::string id = item->id.to_string();
  state.custody_logs.insert_or_assign(item->id, std::move(log));
  // The verification is on record before its verdict is shown.
  KEELSTONE_TRY(ctx.save());
  if (outcome) {
    auto shown = ctx.print("VERIFIED: evidence " + id + " matches its recorded hash\n");
    // The verification is on record whether or not its verdict could be shown.
    if (!shown) return std::unexpected(shown.error().with_note(store::kSavedNote));
    return {};
  }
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
