// The workspaces of bench/command-costs, and the cost of reading and saving one.
//
//   CASEWARDEN_PASSPHRASE=... bench_workspace make <dir> <cases> <sources> <evidence> <claims>
//     Makes a workspace of that size as fast as the store allows: one real workspace init, then
//     the records built with the engine and sealed as the commands seal them (the root key
//     derived once instead of once per field), evidence files written under objects/ with their
//     custody logs signed by the workspace key, and one save. The directory must not hold a
//     workspace yet. Every record goes to case i mod <cases>.
//
//   bench_workspace time <dir> <runs>
//     Loads the workspace and saves it unchanged <runs> times and prints the median load and save
//     times in milliseconds, the same steps a command takes around its own work, and the time of
//     making the saved text alone: "load <ms> save <ms> text <ms>".
//
//   CASEWARDEN_PASSPHRASE=... bench_workspace around <dir> <derivations> start|read|read-save
//     What a command must do around its own work, as a process of its own for timing from
//     outside: start, load the workspace, derive a key from the passphrase <derivations> times,
//     save the workspace unchanged (read-save), exit. With "start" it exits at once: this
//     program's own start, to be set against the start of casewardenctl.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "casewarden/engine/claim.hpp"
#include "casewarden/engine/crypto.hpp"
#include "casewarden/engine/evidence.hpp"
#include "casewarden/engine/source.hpp"
#include "casewardenctl/store/fields.hpp"
#include "casewardenctl/store/fs.hpp"
#include "casewardenctl/store/passphrase.hpp"
#include "casewardenctl/store/signing_key.hpp"
#include "casewardenctl/store/workspace.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/random.hpp"

namespace {

namespace cc = casewarden::contracts;
namespace ce = casewarden::engine;
namespace kc = keelstone::contracts;
namespace store = casewardenctl::store;
using keelstone::crypto::EncryptedEnvelope;

[[noreturn]] void fail(std::string_view what) {
  std::fprintf(stderr, "bench_workspace: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

template <class T, class E>
T take(std::expected<T, E> result, std::string_view what) {
  if (!result) fail(what);
  return std::move(*result);
}

std::size_t count_arg(const char* text) {
  std::size_t value = 0;
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) fail("counts are whole numbers");
  return value;
}

// A field sealed exactly as the store seals one, from a root key derived once.
EncryptedEnvelope seal(const store::RootKey& root, std::string_view purpose,
                       std::string_view text) {
  std::array<std::uint8_t, store::kFieldSaltSize> salt{};
  keelstone::crypto::random_bytes(salt);
  const auto key = take(ce::derive_content_key(root.span(), salt, purpose), "field key");
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  return take(EncryptedEnvelope::seal(bytes, key.span(), kc::KeyId::new_id(), kc::Timestamp::now(),
                                      std::nullopt, store::field_associated_data(purpose, salt)),
              "seal");
}

double median_ms(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int time_load_and_save(const char* dir, std::size_t runs) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> loads;
  std::vector<double> saves;
  std::vector<double> texts;
  for (std::size_t i = 0; i < std::max<std::size_t>(runs, 1); ++i) {
    const auto start = Clock::now();
    store::Workspace ws = take(store::load_workspace_for_update(dir), "load");
    const auto loaded = Clock::now();
    if (!store::save_workspace(ws)) fail("save");
    const auto saved = Clock::now();
    loads.push_back(std::chrono::duration<double, std::milli>(loaded - start).count());
    saves.push_back(std::chrono::duration<double, std::milli>(saved - loaded).count());
    const std::string text = store::state_to_json(ws.state);
    texts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - saved).count());
    if (text.empty()) fail("save");
  }
  std::printf("load %.3f save %.3f text %.3f\n", median_ms(loads), median_ms(saves),
              median_ms(texts));
  return 0;
}

int make(int argc, char** argv) {
  if (argc != 7) fail("usage: bench_workspace make <dir> <cases> <sources> <evidence> <claims>");
  const char* pass_env = std::getenv(std::string(store::kPassphraseVariable).c_str());
  if (pass_env == nullptr) fail("set CASEWARDEN_PASSPHRASE");
  const std::string_view passphrase(pass_env);
  const std::size_t cases = count_arg(argv[3]);
  const std::size_t sources = count_arg(argv[4]);
  const std::size_t evidence = count_arg(argv[5]);
  const std::size_t claims = count_arg(argv[6]);
  if (cases == 0 && (sources + evidence + claims) > 0) fail("records need a case");

  store::Workspace ws = take(store::init_workspace(argv[2], passphrase), "workspace init");
  store::PersistedState& state = ws.state;
  const store::RootKey root =
      take(store::derive_passphrase_key(passphrase, state.kdf_salt), "root key");
  const auto signing_key = take(store::unlock_signing_key(state, passphrase), "signing key");
  const auto now = kc::Timestamp::now();

  for (std::size_t i = 0; i < cases; ++i) {
    auto c = cc::Case::create(state.tenant_id, state.workspace_id,
                              seal(root, store::kPurposeCaseTitle, "case " + std::to_string(i)),
                              static_cast<cc::Sensitivity>(i % 6), state.owner_identity_id,
                              keelstone::retention::RetentionClass::kOperational, now);
    if (i % 2 == 0) c.summary_encrypted = seal(root, store::kPurposeCaseSummary, "summary");
    state.cases.push_back(std::move(c));
  }
  const auto case_of = [&](std::size_t i) { return state.cases[i % cases].id; };

  std::map<cc::CaseId, std::set<cc::SourceId>> case_sources;
  for (std::size_t i = 0; i < sources; ++i) {
    auto label = take(cc::SourceLabel::try_from("source " + std::to_string(i)), "label");
    auto s = ce::register_source(case_of(i), std::move(label), cc::SourceType::kHuman,
                                 seal(root, store::kPurposeSourceIdentity, "identity"),
                                 cc::ReliabilityRating::kMixed, cc::RiskLevel::kHigh, now);
    case_sources[s.case_id].insert(s.id);
    state.sources.push_back(std::move(s));
  }

  std::map<cc::CaseId, std::set<cc::EvidenceId>> case_evidence;
  for (std::size_t i = 0; i < evidence; ++i) {
    const std::string bytes = "evidence bytes " + std::to_string(i) + "\n";
    auto imported =
        take(ce::import_evidence(
                 case_of(i),
                 std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                 cc::EvidenceType::kDocument, kc::ObjectId::new_id(),
                 seal(root, store::kPurposeEvidenceTitle, "evidence " + std::to_string(i)),
                 std::nullopt, std::nullopt, state.owner_identity_id,
                 keelstone::retention::RetentionClass::kOperational, now, signing_key),
             "import");
    // A plain write: the generated workspace need not survive a crash, and syncing 10,000
    // files would take most of the generator's time.
    std::FILE* blob = std::fopen(store::object_path(ws, imported.item.id).c_str(), "wb");
    if (blob == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), blob) != bytes.size() ||
        std::fclose(blob) != 0) {
      fail("writing an evidence file");
    }
    case_evidence[imported.item.case_id].insert(imported.item.id);
    state.custody_logs.emplace(imported.item.id, std::move(imported.log));
    state.evidence.push_back(std::move(imported.item));
  }

  for (std::size_t i = 0; i < claims; ++i) {
    const cc::CaseId case_id = case_of(i);
    std::vector<cc::EvidenceId> supporting;
    if (const auto found = case_evidence.find(case_id); found != case_evidence.end()) {
      supporting.push_back(*found->second.begin());
    }
    state.claims.push_back(
        take(ce::create_claim(
                 case_id, seal(root, store::kPurposeClaimStatement, "claim " + std::to_string(i)),
                 cc::ClaimType::kObservation, cc::Confidence::kMedium, std::move(supporting), {},
                 {}, case_evidence[case_id], case_sources[case_id], state.owner_identity_id, now),
             "claim"));
  }

  if (!store::save_workspace(ws)) fail("save");
  return 0;
}

// What a command must do around its own work, as a process of its own: read the workspace (for
// update when it is to be saved), derive a key from the passphrase `derivations` times, and
// save the workspace unchanged.
int around(const char* dir, std::size_t derivations, std::string_view what) {
  if (what == "start") return 0;  // this program's own start, to be taken off again
  if (what != "read" && what != "read-save") fail("around: start, read or read-save");
  const bool save = what == "read-save";
  store::Workspace ws =
      take(save ? store::load_workspace_for_update(dir) : store::load_workspace(dir), "load");
  if (derivations > 0) {
    const char* pass_env = std::getenv(std::string(store::kPassphraseVariable).c_str());
    if (pass_env == nullptr) fail("set CASEWARDEN_PASSPHRASE");
    for (std::size_t i = 0; i < derivations; ++i) {
      take(store::derive_passphrase_key(pass_env, ws.state.kdf_salt), "derivation");
    }
  }
  if (save && !store::save_workspace(ws)) fail("save");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "make") return make(argc, argv);
  if (mode == "time" && argc == 4) return time_load_and_save(argv[2], count_arg(argv[3]));
  if (mode == "around" && argc == 5) return around(argv[2], count_arg(argv[3]), argv[4]);
  fail(
      "usage: bench_workspace make <dir> <cases> <sources> <evidence> <claims> | time <dir> "
      "<runs> | around <dir> <derivations> start|read|read-save");
}
