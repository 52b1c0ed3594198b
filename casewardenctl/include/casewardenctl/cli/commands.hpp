/*
 * Describes the parsed command line as plain data. Each leaf struct holds its parsed option values
 * as members and carries static metadata: its command word, its about text, its argument group,
 * its `Steps`, and an `options()` tuple. That tuple binds each option to a member pointer, so
 * parsing, help and extraction all read from one declaration. Leaves are gathered into one variant
 * per group, each wrapped in a `Group` subclass that adds the group's word and about text.
 * `Commands` joins those groups with the top-level `WorkspaceInit`, and `Cli` pairs that choice
 * with the directory and JSON switch. Every leaf whose `kSteps.confirm` is not `kNone` defines
 * `missing_confirmation()`, which returns a refusal message or nullopt.
 */
#pragma once

// The parsed command line: the typed record of every leaf command with its options, the group
// of each leaf, and `Cli`, what the entry point hands to the runner. Every leaf declares here,
// once, its name, about text, argument group, options (options.hpp) and the frame steps it takes
// (run.hpp carries them out).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "casewarden/contracts/case.hpp"
#include "casewarden/contracts/claim.hpp"
#include "casewarden/contracts/evidence.hpp"
#include "casewarden/contracts/ids.hpp"
#include "casewarden/contracts/sensitivity.hpp"
#include "casewarden/contracts/source.hpp"
#include "casewardenctl/cli/options.hpp"
#include "keelstone/redaction/marker.hpp"

namespace casewardenctl::cli {

namespace cc = casewarden::contracts;

// Where a leaf's confirmation check stands among the common steps.
enum class ConfirmAt : std::uint8_t { kNone, kFirst, kAfterPassphrase, kAfterOpen };
// How a leaf opens the workspace: not at all, for reading (no lock), or for a change (the
// workspace lock held from before the read until the command ends).
enum class OpenFor : std::uint8_t { kNone, kRead, kUpdate };

// The common steps of a leaf, in the order the runner takes them: [confirmation first], read
// the passphrase, [confirmation], open the workspace, [confirmation], the leaf's own work (which
// prints its result lines), then save when `save` is set.
struct Steps {
  // When false, the runner does not read a passphrase at all. This is the case for
  // `RedactionPreview`, `RedactionApply` and `ExportVerify`; `RedactionApply` still opens for
  // update and saves without one.
  bool passphrase;
  // Selects the step after which the runner consults the leaf's `missing_confirmation()`. It is
  // `kNone` exactly for the leaves that do not define that method.
  ConfirmAt confirm;
  // `kUpdate` keeps the workspace lock across the leaf's own work and any save, so no other
  // command can write between the read and the save.
  OpenFor open;
  // False for leaves that change nothing, and also for two that do. `WorkspaceInit` leaves the
  // writing to the store's init, and `EvidenceVerify` saves its custody event itself before
  // printing the verdict.
  bool save;
};

// The about text for leaves that declare none. It is empty, the same value as a `{}` initialiser.
inline constexpr std::string_view kNoAbout = {};

// ---- workspace-init --------------------------------------------------------------------------

struct WorkspaceInit {
  // The word typed on the command line. Here it is a top-level word, because `WorkspaceInit` is an
  // alternative of `Commands` directly and belongs to no group.
  static constexpr std::string_view kName = "workspace-init";
  static constexpr std::string_view kAbout = "Initialise a new local encrypted workspace";
  // Empty, as for every leaf whose `options()` tuple is empty (`WorkspaceInit`, `CaseList`,
  // `PolicyShow`). Every leaf that takes options names a non-empty group instead.
  static constexpr std::string_view kGroup = {};
  // The store's init_workspace opens, locks and writes the new workspace itself.
  static constexpr Steps kSteps{true, ConfirmAt::kNone, OpenFor::kNone, false};
  // An empty tuple: the command takes no options of its own, only the global directory and JSON
  // switch held in `Cli`.
  static constexpr auto options() { return std::tuple{}; }
  // Defaulted equality compares the leaves member by member. For a leaf without members, any two
  // values compare equal, so a parse result matches on the chosen alternative alone.
  friend bool operator==(const WorkspaceInit&, const WorkspaceInit&) = default;
};

// ---- case ------------------------------------------------------------------------------------

struct CaseCreate {
  std::string title;
  // Value-initialised here. Extraction always overwrites it: from `--sensitivity` when given,
  // otherwise by running the same enum parser over the default text "low".
  cc::Sensitivity sensitivity{};
  // Stays nullopt when `--summary` is absent; an empty `--summary ""` would instead give an
  // engaged empty string.
  std::optional<std::string> summary;

  static constexpr std::string_view kName = "create";
  static constexpr std::string_view kAbout = kNoAbout;
  static constexpr std::string_view kGroup = "Create";
  // Reads the passphrase, opens the workspace under the lock, creates the case and then saves. No
  // confirmation step applies.
  static constexpr Steps kSteps{true, ConfirmAt::kNone, OpenFor::kUpdate, true};
  static constexpr auto options() {
    return std::tuple{
        required("--title", "title", "TITLE", &CaseCreate::title),
        defaulted("--sensitivity", "sensitivity", "SENSITIVITY", "low", &CaseCreate::sensitivity),
        optional("--summary", "summary", "SUMMARY", &CaseCreate::summary)};
  }
  friend bool operator==(const CaseCreate&, const CaseCreate&) = default;
};

// Has no members: listing depends only on the workspace the runner opens for reading.
struct CaseList {
  static constexpr std::string_view kName = "list";
  static constexpr std::string_view kAbout = kNoAbout;
  static constexpr std::string_view kGroup = {};
  static constexpr Steps kSteps{true, ConfirmAt::kNone, OpenFor::kRead, false};
  static constexpr auto options() { return std::tuple{}; }
  friend bool operator==(const CaseList&, const CaseList&) = default;
};

struct CaseAdvance {
  cc::CaseId case_id = cc::CaseId::from_bytes({});
  cc::CaseStatus to{};
  // Set to true only when the `--confirm` flag appears. Its default of false is what
  // `missing_confirmation()` tests.
  bool confirm = false;

  static constexpr std::string_view kName = "advance";
  static constexpr std::string_view kAbout =
      "Move a case to a new lifecycle status. Refuses any edge not on the transition table";
  static constexpr std::string_view kGroup = "Advance";
  // `kAfterOpen` means the passphrase is read and the workspace opened under the update lock
  // before `missing_confirmation()` is checked. A refused deletion is therefore reported only
  // after both steps have succeeded.
  static constexpr Steps kSteps{true, ConfirmAt::kAfterOpen, OpenFor::kUpdate, true};
  static constexpr auto options() {
    return std::tuple{required("--case", "case", "CASE", &CaseAdvance::case_id),
                      required("--to", "to", "TO", &CaseAdvance::to),
                      flag("--confirm", "confirm", &CaseAdvance::confirm,
                           "Required to advance a case to `deleted`")};
  }
  // Refuses only the single combination of `to == kDeleted` without the flag. For example, `--to
  // deleted` alone yields the message, while `--to deleted --confirm`, or any other target status
  // with or without the flag, yields nullopt.
  [[nodiscard]] std::optional<std::string_view> missing_confirmation() const {
    if (to == cc::CaseStatus::kDeleted && !confirm) return "deleting a case requires --confirm";
    return std::nullopt;
  }
  friend bool operator==(const CaseAdvance&, const CaseAdvance&) = default;
};

struct CaseReclassify {
  cc::CaseId case_id = cc::CaseId::from_bytes({});
  cc::Sensitivity to{};

  static constexpr std::string_view kName = "reclassify";
  static constexpr std::string_view kAbout =
      "Change a case's handling sensitivity. Can only escalate, never downgrade";
  static constexpr std::string_view kGroup = "Reclassify";
  // No confirmation is asked for. Whether the new sensitivity is allowed is left to the leaf's own
  // work.
  static constexpr Steps kSteps{true, ConfirmAt::kNone, OpenFor::kUpdate, true};
  static constexpr auto options() {
    return std::tuple{required("--case", "case", "CASE", &CaseReclassify::case_id),
                      required("--to", "to", "TO", &CaseReclassify::to)};
  }
  friend bool operator==(const CaseReclassify&, const CaseReclassify&) = default;
};

using CaseCommands = std::variant<CaseCreate, CaseList, CaseAdvance, CaseReclassify>;

// ---- source ----------------------------------------------------------------------------------

struct SourceAdd {
  cc::CaseId case_id = cc::CaseId::from_bytes({});
  std::string label;
  cc::SourceType source_type{};
  // Stays nullopt when `--identity` is absent, so a source can be registered without any identity
  // to seal.
  std::optional<std::string> identity;
  // Filled from "unknown" by the reliability parser when `--reliability` is not given; `risk`
  // below is filled from "low" in the same way.
  cc::ReliabilityRating reliability{};
  cc::RiskLevel risk{};

  static constexpr std::string_view kName = "add";
  static constexpr std::string_view kAbout = kNoAbout;
  static constexpr std::string_view kGroup = "Add";
  // Opens for update and saves, without confirmation.
  static constexpr Steps kSteps{true, ConfirmAt::kNone, OpenFor::kUpdate, true};
  static constexpr auto options() {
    return std::tuple{
        required("--case", "case", "CASE", &SourceAdd::case_id),
        required("--label", "label", "LABEL", &SourceAdd::label),
        required("--type", "source_type", "SOURCE_TYPE", &SourceAdd::source_type),
        optional("--identity", "identity", "IDENTITY", &SourceAdd::identity,
                 "Plaintext identity. Sealed with the workspace key before anything touches "
                 "disk; never stored or printed in the clear again"),
        defaulted("--reliability", "reliability", "RELIABILITY", "unknown",
                  &SourceAdd::reliability),
        defaulted("--risk", "risk", "RISK", "low", &SourceAdd::risk)};
  }
  friend bool operator==(const SourceAdd&, const SourceAdd&) = default;
};

struct SourceList {
  cc::CaseId case_id = cc::CaseId::from_bytes({});

  static constexpr std::string_view kName = "list";
  static constexpr std::string_view kAbout = kNoAbout;
  // The group text "List" is shared with `EvidenceList` and `ClaimList`; each lives in a different
  // group variant, so the words do not collide.
  static constexpr std::string_view kGroup = "List";
  static constexpr Steps kSteps{true, ConfirmAt::kNone, OpenFor::kRead, false};
  static constexpr auto options() {
    return std::tuple{required("--case", "case", "CASE", &SourceList::case_id)};
  }
  friend bool operator==(const SourceList&, const SourceList&) = default;
};

struct SourceReveal {
  cc::CaseId case_id = cc::CaseId::from_bytes({});
  cc::SourceId source = cc::SourceId::from_bytes({});
  // Only `missing_confirmation()` reads this flag, and it requires the flag unconditionally.
  bool confirm = false;

  static constexpr std::string_view kName = "reveal";
  static constexpr std::string_view kAbout =
      "Reveal a source's sealed identity. The authorising decision comes from evaluating the "
      "installed policy ruleset (see `policy install`/`policy show`) — there is no flag here to "
      "supply a decision directly";
  static constexpr std::string_view kGroup = "Reveal";
  // `kAfterPassphrase` means the flag is checked after the passphrase prompt and before the
  // workspace opens. Opening is read-only and nothing is saved afterwards.
  static constexpr Steps kSteps{true, ConfirmAt::kAfterPassphrase, OpenFor::kRead, false};
  static constexpr auto options() {
    return std::tuple{required("--case", "case", "CASE", &SourceReveal::case_id),
                      required("--source", "source", "SOURCE", &SourceReveal::source),
                      flag("--confirm", "confirm", &SourceReveal::confirm)};
  }
  // Unlike `CaseAdvance`, the refusal here does not depend on any other member: every reveal
  // without `--confirm` gets this message.
  [[nodiscard]] std::optional<std::string_view> missing_confirmation() const {
    if (!confirm) return "revealing a source identity requires --confirm";
    return std::nullopt;
  }
  friend bool operator==(const SourceReveal&, const SourceReveal&) = default;
};

using SourceCommands = std::variant<SourceAdd, SourceList, SourceReveal>;

// ---- evidence --------------------------------------------------------------------------------

struct EvidenceImport {
  cc::CaseId case_id = cc::CaseId::from_bytes({});
  // Stored as typed; parsing does not read the file, so a missing file only surfaces in the leaf's
  // own work.
  std::filesystem::path file;
  cc::EvidenceType evidence_type{};
  std::string title;
  // An optional typed id: nullopt when `--source` is absent, otherwise parsed by the same id
  // parser that `--case` uses.
  std::optional<cc::SourceId> source;

  static constexpr std::string_view kName = "import";
  static constexpr std::string_view kAbout = kNoAbout;
  static constexpr std::string_view kGroup = "Import";
  // Opens for update and saves after the import, with no confirmation step.
  static constexpr Steps kSteps{true, ConfirmAt::kNone, OpenFor::kUpdate, true};
  static constexpr auto options() {
    return std::tuple{
        required("--case", "case", "CASE", &EvidenceImport::case_id),
        required("--file", "file", "FILE", &EvidenceImport::file),
        required("--type", "evidence_type", "EVIDENCE_TYPE", &EvidenceImport::evidence_type),
        required("--title", "title", "TITLE", &EvidenceImport::title),
        optional("--source", "source", "SOURCE", &EvidenceImport::source)};
  }
  friend bool operator==(const EvidenceImport&, const EvidenceImport&) = default;
};

struct EvidenceList {
  cc::CaseId case_id = cc::CaseId::from_bytes({});

  static constexpr std::string_view kName = "list";
  static constexpr std::string_view kAbout = kNoAbout;
  static constexpr std::string_view kGroup = "List";
  static constexpr Steps kSteps{true, ConfirmAt::kNone, OpenFor::kRead, false};
  static constexpr auto options() {
    return std::tuple{required("--case", "case", "CASE", &EvidenceList::case_id)};
  }
  friend bool operator==(const EvidenceList&, const EvidenceList&) = default;
};

struct EvidenceVerify {
  // `EvidenceVerify` and `EvidenceCustody` take the same two required ids but differ in steps:
  // verify opens for update, while custody only reads.
  cc::CaseId case_id = cc::CaseId::from_bytes({});
  cc::EvidenceId evidence = cc::EvidenceId::from_bytes({});

  static constexpr std::string_view kName = "verify";
  static constexpr std::string_view kAbout =
      "Recompute the evidence's hash from its stored bytes and compare to the hash recorded at "
      "import. Refuses (with a `TamperDetected` error) on any mismatch";
  static constexpr std::string_view kGroup = "Verify";
  // Saves by itself: the new custody event is saved before the verdict line is printed.
  static constexpr Steps kSteps{true, ConfirmAt::kNone, OpenFor::kUpdate, false};
  static constexpr auto options() {
    return std::tuple{required("--case", "case", "CASE", &EvidenceVerify::case_id),
                      required("--evidence", "evidence", "EVIDENCE", &EvidenceVerify::evidence)};
  }
  friend bool operator==(const EvidenceVerify&, const EvidenceVerify&) = default;
};

struct EvidenceCustody {
  cc::CaseId case_id = cc::CaseId::from_bytes({});
  cc::EvidenceId evidence = cc::EvidenceId::from_bytes({});

  static constexpr std::string_view kName = "custody";
  static constexpr std::string_view kAbout =
      "Print (and verify) the tamper-evident chain of custody for one evidence item";
  static constexpr std::string_view kGroup = "Custody";
  // Read-only and unsaved, so printing the custody chain adds no custody event of its own here.
  static constexpr Steps kSteps{true, ConfirmAt::kNone, OpenFor::kRead, false};
  static constexpr auto options() {
    return std::tuple{required("--case", "case", "CASE", &EvidenceCustody::case_id),
                      required("--evidence", "evidence", "EVIDENCE", &EvidenceCustody::evidence)};
  }
  friend bool operator==(const EvidenceCustody&, const EvidenceCustody&) = default;
};

using EvidenceCommands =
    std::variant<EvidenceImport, EvidenceList, EvidenceVerify, EvidenceCustody>;

// ---- claim -----------------------------------------------------------------------------------

struct ClaimAdd {
  cc::CaseId case_id = cc::CaseId::from_bytes({});
  std::string statement;
  cc::ClaimType claim_type{};
  cc::Confidence confidence{};
  // Each `--supports` adds one id to this vector, in order. Absent options leave this vector,
  // `contradicting_evidence` and `sources` empty, and parsing places no bound on their length.
  std::vector<cc::EvidenceId> supporting_evidence;
  std::vector<cc::EvidenceId> contradicting_evidence;
  std::vector<cc::SourceId> sources;

  static constexpr std::string_view kName = "add";
  static constexpr std::string_view kAbout = kNoAbout;
  static constexpr std::string_view kGroup = "Add";
  // Opens for update and saves, without confirmation.
  static constexpr Steps kSteps{true, ConfirmAt::kNone, OpenFor::kUpdate, true};
  static constexpr auto options() {
    return std::tuple{required("--case", "case", "CASE", &ClaimAdd::case_id),
                      required("--statement", "statement", "STATEMENT", &ClaimAdd::statement),
                      required("--type", "claim_type", "CLAIM_TYPE", &ClaimAdd::claim_type),
                      required("--confidence", "confidence", "CONFIDENCE", &ClaimAdd::confidence),
                      repeatable("--supports", "supporting_evidence", "SUPPORTING_EVIDENCE",
                                 &ClaimAdd::supporting_evidence),
                      repeatable("--contradicts", "contradicting_evidence",
                                 "CONTRADICTING_EVIDENCE", &ClaimAdd::contradicting_evidence),
                      repeatable("--source", "sources", "SOURCES", &ClaimAdd::sources)};
  }
  friend bool operator==(const ClaimAdd&, const ClaimAdd&) = default;
};

struct ClaimList {
  cc::CaseId case_id = cc::CaseId::from_bytes({});

  static constexpr std::string_view kName = "list";
  static constexpr std::string_view kAbout = kNoAbout;
  static constexpr std::string_view kGroup = "List";
  static constexpr Steps kSteps{true, ConfirmAt::kNone, OpenFor::kRead, false};
  static constexpr auto options() {
    return std::tuple{required("--case", "case", "CASE", &ClaimList::case_id)};
  }
  friend bool operator==(const ClaimList&, const ClaimList&) = default;
};

using ClaimCommands = std::variant<ClaimAdd, ClaimList>;

// ---- redaction -------------------------------------------------------------------------------

// The four options both redaction commands take.
template <class Leaf>
constexpr auto redaction_options() {
  // Instantiated for each redaction leaf, so `Leaf` must declare `case_id`, `evidence`, `field`
  // and `reason` with parseable types. A leaf missing any of them fails to compile rather than
  // silently dropping an option.
  return std::tuple{required("--case", "case", "CASE", &Leaf::case_id),
                    required("--evidence", "evidence", "EVIDENCE", &Leaf::evidence),
                    required("--field", "field", "FIELD", &Leaf::field),
                    required("--reason", "reason", "REASON", &Leaf::reason)};
}

struct RedactionPreview {
  cc::CaseId case_id = cc::CaseId::from_bytes({});
  cc::EvidenceId evidence = cc::EvidenceId::from_bytes({});
  std::string field;
  // Filled by the enum parser from `--reason`; the value-initialised default never survives a
  // successful parse, because the option is required.
  keelstone::redaction::RedactionReason reason{};

  static constexpr std::string_view kName = "preview";
  static constexpr std::string_view kAbout = kNoAbout;
  static constexpr std::string_view kGroup = "Preview";
  // Neither passphrase nor save: the preview reads the workspace without the lock held for updates
  // and changes nothing.
  static constexpr Steps kSteps{false, ConfirmAt::kNone, OpenFor::kRead, false};
  static constexpr auto options() { return redaction_options<RedactionPreview>(); }
  friend bool operator==(const RedactionPreview&, const RedactionPreview&) = default;
};

struct RedactionApply {
  cc::CaseId case_id = cc::CaseId::from_bytes({});
  cc::EvidenceId evidence = cc::EvidenceId::from_bytes({});
  std::string field;
  keelstone::redaction::RedactionReason reason{};

  static constexpr std::string_view kName = "apply";
  static constexpr std::string_view kAbout = kNoAbout;
  static constexpr std::string_view kGroup = "Apply";
  // Opens for update and saves the overlay, yet reads no passphrase. This is unlike every other
  // leaf that saves except `EvidenceVerify`'s self-save.
  static constexpr Steps kSteps{false, ConfirmAt::kNone, OpenFor::kUpdate, true};
  static constexpr auto options() { return redaction_options<RedactionApply>(); }
  friend bool operator==(const RedactionApply&, const RedactionApply&) = default;
};

using RedactionCommands = std::variant<RedactionPreview, RedactionApply>;

// ---- export ----------------------------------------------------------------------------------

struct ExportCreate {
  cc::CaseId case_id = cc::CaseId::from_bytes({});
  // Filled from repeated `--evidence` options; parsing accepts zero of them.
  std::vector<cc::EvidenceId> evidence_ids;
  // Not consulted by `missing_confirmation()`, which looks only at `confirm`.
  bool preview_confirmed = false;
  bool confirm = false;
  std::filesystem::path out;

  static constexpr std::string_view kName = "create";
  static constexpr std::string_view kAbout =
      "The authorising decision comes from evaluating the installed policy ruleset (see `policy "
      "install`/`policy show`) — there is no flag here to supply a decision directly";
  static constexpr std::string_view kGroup = "Create";
  // `kFirst` means `--confirm` is checked before the passphrase is read or the workspace is
  // opened. A missing flag is refused without any prompt or lock.
  static constexpr Steps kSteps{true, ConfirmAt::kFirst, OpenFor::kUpdate, true};
  static constexpr auto options() {
    return std::tuple{
        required("--case", "case", "CASE", &ExportCreate::case_id),
        repeatable("--evidence", "evidence_ids", "EVIDENCE_IDS", &ExportCreate::evidence_ids),
        flag("--preview-confirmed", "preview_confirmed", &ExportCreate::preview_confirmed,
             "Required if any included evidence carries a redaction overlay"),
        flag("--confirm", "confirm", &ExportCreate::confirm, "Required to create any export"),
        required("--out", "out", "OUT", &ExportCreate::out)};
  }
  // Requires `--confirm` for every export, whatever `evidence_ids` or `preview_confirmed` hold.
  [[nodiscard]] std::optional<std::string_view> missing_confirmation() const {
    if (!confirm) return "creating an export requires --confirm";
    return std::nullopt;
  }
  friend bool operator==(const ExportCreate&, const ExportCreate&) = default;
};

struct ExportVerify {
  // The only member. `ExportVerify` reads no passphrase, opens no workspace and saves nothing, so
  // it depends only on this file.
  std::filesystem::path file;

  static constexpr std::string_view kName = "verify";
  static constexpr std::string_view kAbout = kNoAbout;
  static constexpr std::string_view kGroup = "Verify";
  static constexpr Steps kSteps{false, ConfirmAt::kNone, OpenFor::kNone, false};
  static constexpr auto options() {
    return std::tuple{required("--file", "file", "FILE", &ExportVerify::file)};
  }
  friend bool operator==(const ExportVerify&, const ExportVerify&) = default;
};

using ExportCommands = std::variant<ExportCreate, ExportVerify>;

// ---- policy ----------------------------------------------------------------------------------

struct PolicyInstall {
  std::filesystem::path file;
  bool confirm = false;

  static constexpr std::string_view kName = "install";
  static constexpr std::string_view kAbout =
      "Parse, validate, sign, and install a policy ruleset from a JSON file, replacing any "
      "previously installed one. The file is untrusted input: an unrecognised action, decision, "
      "sensitivity, or actor type fails to parse; a duplicate or empty rule id, or an inverted "
      "sensitivity range, fails `PolicyRuleset::validate`. Nothing is installed unless both "
      "checks pass";
  static constexpr std::string_view kGroup = "Install";
  // The flag is checked after the passphrase prompt and before the workspace is opened under the
  // lock. The installed ruleset is saved at the end.
  static constexpr Steps kSteps{true, ConfirmAt::kAfterPassphrase, OpenFor::kUpdate, true};
  static constexpr auto options() {
    return std::tuple{required("--file", "file", "FILE", &PolicyInstall::file),
                      flag("--confirm", "confirm", &PolicyInstall::confirm,
                           "Required: installing a ruleset changes what future reveals/exports "
                           "may be authorised to do")};
  }
  // Refuses every install without `--confirm`; the ruleset file is not examined at this stage.
  [[nodiscard]] std::optional<std::string_view> missing_confirmation() const {
    if (!confirm) return "installing a policy ruleset requires --confirm";
    return std::nullopt;
  }
  friend bool operator==(const PolicyInstall&, const PolicyInstall&) = default;
};

struct PolicyShow {
  static constexpr std::string_view kName = "show";
  static constexpr std::string_view kAbout =
      "Show the currently installed ruleset. Verifies its signature first — a ruleset that fails "
      "to verify is reported as an error, not silently treated as empty";
  static constexpr std::string_view kGroup = {};
  // Reads the passphrase and opens the workspace for reading only, with no save.
  static constexpr Steps kSteps{true, ConfirmAt::kNone, OpenFor::kRead, false};
  static constexpr auto options() { return std::tuple{}; }
  friend bool operator==(const PolicyShow&, const PolicyShow&) = default;
};

using PolicyCommands = std::variant<PolicyInstall, PolicyShow>;

// ---- groups and the whole tree ---------------------------------------------------------------

// A command group: its word, its about text and which of its leaves was given.
template <class Leaves>
struct Group {
  // The chosen leaf of the group. The template has no static members; each subclass below adds its
  // own `kName` and `kAbout`.
  Leaves command;
  // The subclasses add only static members, so this comparison, reached through their conversion
  // to `Group`, compares them completely.
  friend bool operator==(const Group&, const Group&) = default;
};

// The alternative chosen when the first word is "case"; its `command` then holds one of
// `CaseCommands`.
struct CaseGroup : Group<CaseCommands> {
  static constexpr std::string_view kName = "case";
  static constexpr std::string_view kAbout = "Case lifecycle";
};
struct SourceGroup : Group<SourceCommands> {
  static constexpr std::string_view kName = "source";
  static constexpr std::string_view kAbout = "Protected source registry";
};
struct EvidenceGroup : Group<EvidenceCommands> {
  static constexpr std::string_view kName = "evidence";
  static constexpr std::string_view kAbout =
      "Evidence import, hash verification, and chain of custody";
};
struct ClaimGroup : Group<ClaimCommands> {
  static constexpr std::string_view kName = "claim";
  // The claim leaves hold their evidence links only as `EvidenceId` vectors, separate from any
  // evidence record.
  static constexpr std::string_view kAbout = "Claims — always structurally distinct from evidence";
};
struct RedactionGroup : Group<RedactionCommands> {
  static constexpr std::string_view kName = "redaction";
  static constexpr std::string_view kAbout = "Redaction overlays";
};
struct ExportGroup : Group<ExportCommands> {
  static constexpr std::string_view kName = "export";
  static constexpr std::string_view kAbout = "Export packages";
};
struct PolicyGroup : Group<PolicyCommands> {
  static constexpr std::string_view kName = "policy";
  static constexpr std::string_view kAbout =
      "The signed policy ruleset real reveal/export decisions are evaluated against. There is no "
      "CLI flag anywhere that lets an operator hand the engine a decision directly — installing "
      "a ruleset here is the only way to authorise anything";
};

// The eight top-level commands, in the order of the help listing.
using Commands = std::variant<WorkspaceInit, CaseGroup, SourceGroup, EvidenceGroup, ClaimGroup,
                              RedactionGroup, ExportGroup, PolicyGroup>;

// Program-wide texts, kept as `string_view` constants so the parser and the help can share them
// without copying.
inline constexpr std::string_view kProgramName = "casewardenctl";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kAbout = "CaseWarden local intelligence workspace CLI";
// A relative name; in `Cli` the directory is stored as typed, so a relative value stays relative.
inline constexpr std::string_view kDefaultDir = ".casewarden";
inline constexpr std::string_view kDirHelp =
    "Workspace directory. Holds workspace.json (state) and objects/ (evidence blobs)";
inline constexpr std::string_view kJsonHelp =
    "Emit machine-readable JSON where the command supports it";

// The whole parsed command line. It owns all its texts, paths and lists.
struct Cli {
  // When relative, this path is resolved against whatever working directory the process runs in.
  std::filesystem::path dir;  // as typed, relative paths staying relative
  // Set by the global JSON switch. Commands that do not support JSON output are not refused
  // because of it.
  bool json = false;
  // Exactly one top-level alternative. For a group, the nested `command` further selects exactly
  // one leaf, so one `Cli` describes exactly one leaf to run.
  Commands command;

  // Compares `dir`, `json` and the whole command tree together. Two parses agree only if the
  // directory text, the switch and every option value match.
  friend bool operator==(const Cli&, const Cli&) = default;
};

}  // namespace casewardenctl::cli
