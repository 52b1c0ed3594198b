#pragma once

// Everything the program writes: result lines on standard output, each line template in one
// write; the error line; the texts of values in result lines; and whether to colour.

#include <cstddef>
#include <string>
#include <string_view>

#include "casewardenctl/store/error.hpp"

namespace casewardenctl::cli {

// Where result lines go. The runner writes each template through one call of write(); a test
// can collect or fail them.
class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  virtual ~Output() = default;

  // Writes `text` whole. A failure (a closed pipe, a full disk) is the Io error of the platform's
  // call, so that the command stops before its save and its status tells the truth.
  [[nodiscard]] virtual store::CliResult<void> write(std::string_view text) = 0;
};

// Writes to a file descriptor with write(2), repeating after a partial write and, when the
// descriptor is non-blocking and full, after poll(2) says it takes more. SIGPIPE must be ignored
// by the process for a closed pipe to come back as EPIPE.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  [[nodiscard]] store::CliResult<void> write(std::string_view text) override;

 private:
  int fd_;
};

// `text` left-aligned in a field of `width` characters (Unicode scalar values; each byte that is
// not part of well-formed UTF-8 counts as one), filled on the right with spaces; never cut.
[[nodiscard]] std::string pad(std::string_view text, std::size_t width);

// The number of characters of `text`, counted as pad() counts them.
[[nodiscard]] std::size_t char_count(std::string_view text);

// `bytes` as text, each ill-formed UTF-8 sequence (each maximal part of one) replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// A JSON string literal: quotation mark and reverse solidus escaped with a reverse solidus,
// U+0008, U+0009, U+000A, U+000C and U+000D as \b \t \n \f \r, every other control below U+0020
// as \u00xx in lower-case hex; everything else, non-ASCII included, unchanged.
[[nodiscard]] std::string json_quote(std::string_view text);

// Whether to colour what goes to a stream, by the usual conventions: NO_COLOR set and non-empty
// turns colour off; else CLICOLOR_FORCE set to anything but "0" turns it on; else CLICOLOR="0"
// turns it off; else colour only on a terminal whose TERM is not "dumb" (or, with TERM dumb or
// unset, only when CLICOLOR is set and not "0", or CI is set).
struct ColourEnv {
  const char* no_color = nullptr;
  const char* clicolor = nullptr;
  const char* clicolor_force = nullptr;
  const char* term = nullptr;
  const char* ci = nullptr;
};
[[nodiscard]] bool use_colour(const ColourEnv& env, bool is_terminal);
// The same from the process environment and isatty(fd).
[[nodiscard]] bool use_colour_for_fd(int fd);

}  // namespace casewardenctl::cli
