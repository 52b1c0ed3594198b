#pragma once

// The identifiers of the case model. Each is a TypedId of its own tag, so an EvidenceId is never
// accepted where a SourceId is expected, while all five share one representation and one set of
// operations with the core identifiers:
//   new_id()      a fresh random version-4 UUID
//   to_string()   36 characters, lower-case, hyphenated
//   short_form()  the first 8 lower-case hex digits and "…" (U+2026), as in 1a2b3c4d…
//   debug_form()  the type name around the short form, as in CaseId(1a2b3c4d…); engine messages
//                 name cases, sources and evidence this way
// Equality and ordering are over the 16 bytes taken as a big-endian number, the same order as the
// lower-case text; maps keyed by these identifiers rely on it. JSON: a string with the display
// text; reading accepts every UUID text form (hyphenated, 32 digits, braces, URN; either case).

#include <string_view>

#include "keelstone/contracts/ids.hpp"

namespace casewarden::contracts {

struct CaseIdTag {
  static constexpr std::string_view kName = "CaseId";
};
struct ClaimIdTag {
  static constexpr std::string_view kName = "ClaimId";
};
struct SourceIdTag {
  static constexpr std::string_view kName = "SourceId";
};
struct EvidenceIdTag {
  static constexpr std::string_view kName = "EvidenceId";
};
struct ExportIdTag {
  static constexpr std::string_view kName = "ExportId";
};

using CaseId = keelstone::contracts::TypedId<CaseIdTag>;
using ClaimId = keelstone::contracts::TypedId<ClaimIdTag>;
using SourceId = keelstone::contracts::TypedId<SourceIdTag>;
using EvidenceId = keelstone::contracts::TypedId<EvidenceIdTag>;
using ExportId = keelstone::contracts::TypedId<ExportIdTag>;

}  // namespace casewarden::contracts
