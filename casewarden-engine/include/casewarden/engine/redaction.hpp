#pragma once

// Previewing redactions before they are applied.

#include <string>
#include <vector>

#include "keelstone/redaction/marker.hpp"

namespace casewarden::engine {

// What a list of markers would redact. Owns its texts; never stored.
struct RedactionPreview {
  std::vector<std::string> field_paths;  // each marker's field path, in order, duplicates kept
  bool contains_erasure;                 // some marker's reason is subject_request

  friend bool operator==(const RedactionPreview&, const RedactionPreview&) = default;
};

// The preview of `markers`. Cannot fail.
[[nodiscard]] RedactionPreview preview(const keelstone::redaction::RedactionMarkers& markers);

}  // namespace casewarden::engine
