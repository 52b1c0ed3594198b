/*
 * Implements the list operations of RedactionMarkers and its JSON hooks, both of which go through
 * the plain vector form: reading wraps a parsed vector of markers, and writing emits items()
 * unchanged.
 */
#include "keelstone/redaction/marker.hpp"

#include <algorithm>

namespace keelstone::redaction {

void RedactionMarkers::push(RedactionMarker marker) { markers_.push_back(std::move(marker)); }

bool RedactionMarkers::contains_erasure() const {
  return std::ranges::any_of(markers_, [](const RedactionMarker& m) {
    return m.reason == RedactionReason::kSubjectRequest;
  });
}

json::Result<RedactionMarkers> json_read(json::Input& in, json::As<RedactionMarkers> /*unused*/) {
  auto markers = json::read<std::vector<RedactionMarker>>(in);
  // A failed read passes on the inner reader's message and position as they are.
  if (!markers) return std::unexpected(std::move(markers).error());
  return RedactionMarkers(std::move(*markers));
}

void json_write(json::Sink& out, const RedactionMarkers& markers) {
  json::write(out, markers.items());
}

}  // namespace keelstone::redaction
