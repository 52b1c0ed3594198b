#pragma once

// The one error type of the workspace store and of the command runner above it. Errors of the
// lower layers are wrapped unchanged; the store's and the runner's own refusals are plain texts.
// message() is the only display of an error: the entry point prints it once and exits.

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "casewarden/contracts/source.hpp"
#include "casewarden/engine/error.hpp"
#include "keelstone/error/core_error.hpp"
#include "keelstone/error/variant_error.hpp"
#include "keelstone/json/json.hpp"

namespace casewardenctl::store {

// The store's and the runner's own alternatives of CliError, named through it.
namespace cli_error {
// A failed input/output call of the platform: what kind of failure, and the platform's text.
struct Io {
  std::error_code code;
  std::string description;
  friend bool operator==(const Io&, const Io&) = default;
};
// A refusal of the store or of the runner, shown as it stands.
struct Message {
  std::string text;
  friend bool operator==(const Message&, const Message&) = default;
};
}  // namespace cli_error

class CliError
    : public keelstone::error::VariantError<CliError, casewarden::engine::EngineError,
                                            keelstone::error::CoreError,
                                            casewarden::contracts::SourceLabelError, cli_error::Io,
                                            keelstone::json::Error, cli_error::Message> {
 public:
  using Engine = casewarden::engine::EngineError;
  using Core = keelstone::error::CoreError;
  using SourceLabel = casewarden::contracts::SourceLabelError;
  using Io = cli_error::Io;
  // A failure of the JSON layer; its message already carries the position where there is one.
  using Json = keelstone::json::Error;
  using Message = cli_error::Message;

  // Lower layers' errors pass up implicitly and unchanged. A CoreError stays a Core error here;
  // it becomes Engine only if the engine has already wrapped it.
  using VariantError::VariantError;
  // A platform error code becomes Io with the platform's description of it, as io(code).
  CliError(std::error_code code)  // NOLINT(google-explicit-constructor)
      : VariantError(Io{code, code.message()}) {}

  // An input/output failure described by the platform's own text for `code`.
  [[nodiscard]] static CliError io(std::error_code code);
  // The same from an errno value.
  [[nodiscard]] static CliError io_errno(int errno_value);
  // An input/output failure with a description of the caller's (for a library that reports its
  // own text).
  [[nodiscard]] static CliError io(std::error_code code, std::string description);
  // A refusal text, shown exactly as given.
  [[nodiscard]] static CliError message_error(std::string text);

  // The display text:
  //   Engine, Core, SourceLabel  the wrapped error's own message, nothing added
  //   Io                         "io error: " and the description
  //   Json                       "could not read or write workspace state: " and the JSON
  //                              layer's message, whatever document it concerns
  //   Message                    the text itself
  [[nodiscard]] std::string message() const;

  // The same error with `note` added to its display text in parentheses, for a failure that
  // comes after something was saved: "io error: Input/output error (the change is saved)". An
  // Io or Message error keeps its kind; any other becomes a Message of its display text.
  [[nodiscard]] CliError with_note(std::string_view note) const;
};

// What a failure after the commit point says was saved: the workspace state was replaced, then
// something failed (an allocation, the next step of the command).
inline constexpr std::string_view kSavedNote = "the change is saved";
// The same when what failed is the flush of the directory after the state file was renamed.
inline constexpr std::string_view kNotFlushedNote =
    "the change is in place but could not be flushed to stable storage";

template <class T>
using CliResult = std::expected<T, CliError>;

}  // namespace casewardenctl::store
