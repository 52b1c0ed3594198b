/*
 * Tests preview, which turns a marker list into a RedactionPreview holding the field paths in
 * marker order plus a flag that is set when some marker's reason is kSubjectRequest. Duplicate and
 * empty paths are kept verbatim.
 */
#include "casewarden/engine/redaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace casewarden::engine {
namespace {

using keelstone::redaction::RedactionMarker;
using keelstone::redaction::RedactionMarkers;
using keelstone::redaction::RedactionReason;

// The three trailing optionals stay empty; preview is expected to look only at path and reason.
RedactionMarker marker(std::string path, RedactionReason reason) {
  return RedactionMarker{std::move(path), reason, std::nullopt, std::nullopt, std::nullopt};
}

TEST(PreviewTest, ListsTheFieldPathsInOrderAndTellsWhetherAnyIsAnErasure) {
  struct Case {
    std::string name;
    std::vector<RedactionMarker> markers;
    RedactionPreview expected;
  };
  // In each expected value the first part is the list of paths and the second is the erasure flag.
  // A kSubjectRequest marker with an empty path still sets the flag and still contributes "" to
  // the list.
  const Case kCases[] = {
      {"no markers", {}, {{}, false}},
      {"the same path twice, duplicates kept",
       {marker("body.name", RedactionReason::kPersonalData),
        marker("body.name", RedactionReason::kSecret)},
       {{"body.name", "body.name"}, false}},
      {"an erasure among others",
       {marker("gps", RedactionReason::kLocation), marker("", RedactionReason::kSubjectRequest),
        marker("a \"quoted\" path", RedactionReason::kOversized)},
       {{"gps", "", "a \"quoted\" path"}, true}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(preview(RedactionMarkers(c.markers)), c.expected) << c.name;
  }
}

TEST(PreviewTest, NoOtherReasonCountsAsAnErasure) {
  const RedactionReason kOthers[] = {
      RedactionReason::kPersonalData,   RedactionReason::kSecret,
      RedactionReason::kLocation,       RedactionReason::kUserContent,
      RedactionReason::kPolicyRequired, RedactionReason::kAudienceRestricted,
      RedactionReason::kOversized,
  };
  std::vector<RedactionMarker> all;
  // Each of the seven listed reasons is checked alone and then all together, and none of them sets
  // the erasure flag.
  for (const RedactionReason reason : kOthers) {
    EXPECT_FALSE(preview(RedactionMarkers({marker("f", reason)})).contains_erasure);
    all.push_back(marker("f", reason));
  }
  EXPECT_FALSE(preview(RedactionMarkers(all)).contains_erasure);
  // A single kSubjectRequest marker is enough to set the flag.
  EXPECT_TRUE(
      preview(RedactionMarkers({marker("f", RedactionReason::kSubjectRequest)})).contains_erasure);
}

}  // namespace
}  // namespace casewarden::engine
