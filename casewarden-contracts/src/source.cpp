/*
 * Words source label refusals, checks label text, and reads and writes labels as JSON strings.
 * json_read takes a string, passes it through try_from, and turns any refusal into a read error
 * carrying the refusal's message.
 */
#include "casewarden/contracts/source.hpp"

#include "keelstone/contracts/text.hpp"

namespace casewarden::contracts {

std::string SourceLabelError::message() const {
  // Any alternative other than TooLong falls through to the empty-label message.
  if (const auto* too_long = get_if<TooLong>()) {
    return "source label too long: " + std::to_string(too_long->length) + " bytes (max " +
           std::to_string(SourceLabel::kMaxBytes) + ")";
  }
  return "source label must not be empty";
}

std::expected<SourceLabel, SourceLabelError> SourceLabel::try_from(std::string text) {
  // Blankness is judged first, so a long run of white space is reported as empty rather than
  // as too long.
  if (keelstone::contracts::trim_unicode_white_space(text).empty()) {
    return std::unexpected(SourceLabelError::Empty{});
  }
  // The limit counts bytes of the untrimmed text. So 128 bytes pass and 129 fail, even when the
  // excess is surrounding white space.
  if (text.size() > kMaxBytes) {
    return std::unexpected(SourceLabelError::TooLong{text.size()});
  }
  return SourceLabel(std::move(text));
}

keelstone::json::Result<SourceLabel> json_read(keelstone::json::Input& in,
                                               keelstone::json::As<SourceLabel> /*unused*/) {
  auto text = in.get_string();
  // A value that is not a string fails with the input's own error, before any label rule is
  // applied.
  if (!text) return std::unexpected(std::move(text).error());
  auto label = SourceLabel::try_from(std::string(*text));
  if (!label) return std::unexpected(in.error(label.error().message()));
  return std::move(*label);
}

void json_write(keelstone::json::Sink& out, const SourceLabel& label) {
  // Writes the label text exactly as kept, surrounding white space included.
  out.string(label.as_str());
}

}  // namespace casewarden::contracts
