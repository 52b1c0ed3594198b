/*
 * Turns redaction markers into a preview that lists each marker's field path in marker order,
 * along with the markers' contains_erasure flag.
 */
#include "casewarden/engine/redaction.hpp"

#include <string>
#include <vector>

namespace casewarden::engine {

RedactionPreview preview(const keelstone::redaction::RedactionMarkers& markers) {
  std::vector<std::string> field_paths;
  field_paths.reserve(markers.size());
  for (const auto& marker : markers) field_paths.push_back(marker.field_path);
  return RedactionPreview{std::move(field_paths), markers.contains_erasure()};
}

}  // namespace casewarden::engine
