// Reads arbitrary bytes as an export package, the way `export verify` does, and verifies the
// manifest's hash. The package must write back to a text that reads to the same manifest, and
// the verdict must not change across that round trip: the hash covers the parsed fields, not
// the layout of the file.

#include <cstddef>
#include <cstdint>

#include "casewarden/contracts/export.hpp"
#include "casewarden/engine/export.hpp"
#include "keelstone/json/json.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using casewarden::contracts::ExportManifest;
  auto manifest = keelstone::json::from_json<ExportManifest>(casewarden_fuzz::as_text(data, size));
  if (!manifest) return 0;
  const bool verifies = casewarden::engine::verify_manifest(*manifest).has_value();
  auto again =
      casewarden_fuzz::written_form_reads_back(*manifest, casewarden_fuzz::pretty<ExportManifest>);
  if (again) {
    casewarden_fuzz::require(casewarden::engine::verify_manifest(*again).has_value() == verifies);
  }
  return 0;
}
