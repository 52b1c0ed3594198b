/*
 * Builds CliError values and renders them as text. An io error keeps its error code with an
 * optional description, and a message keeps plain text. with_note adds a parenthesised note, and
 * an io error keeps its code when it does.
 */
#include "casewardenctl/store/error.hpp"

#include <utility>

namespace casewardenctl::store {

CliError CliError::io(std::error_code code) { return CliError(code); }

CliError CliError::io_errno(int errno_value) {
  return io(std::error_code(errno_value, std::generic_category()));
}

CliError CliError::io(std::error_code code, std::string description) {
  return Io{code, std::move(description)};
}

CliError CliError::message_error(std::string text) { return Message{std::move(text)}; }

// Each alternative of the variant gets its own wording; an io error shows only its description
// field, never the code itself.
std::string CliError::message() const {
  struct Display {
    std::string operator()(const Engine& e) const { return e.message(); }
    std::string operator()(const Core& e) const { return e.message(); }
    std::string operator()(const SourceLabel& e) const { return e.message(); }
    std::string operator()(const Io& e) const { return "io error: " + e.description; }
    std::string operator()(const Json& e) const {
      return "could not read or write workspace state: " + e.message;
    }
    std::string operator()(const Message& e) const { return e.text; }
  };
  return std::visit(Display{}, value());
}

// An io error with description "disk full" and note "saved" becomes "disk full (saved)" with its
// code unchanged. Any other kind becomes a plain message of its full rendered text plus the note,
// and its original kind is dropped.
CliError CliError::with_note(std::string_view note) const {
  std::string suffix = " (";
  suffix.append(note).append(")");
  if (const auto* failed = std::get_if<Io>(&value())) {
    return io(failed->code, failed->description + suffix);
  }
  return message_error(message() + suffix);
}

}  // namespace casewardenctl::store
