/*
 * Helpers for what the program prints. FdOutput::write sends a whole string to a descriptor,
 * retrying after interruptions and waiting when a non-blocking descriptor is full. char_count and
 * pad measure and widen text by decoded characters rather than by bytes. lossy_utf8 and json_quote
 * turn arbitrary bytes into text fit for a result line or a JSON string. use_colour decides from
 * the environment and from whether the descriptor is a terminal, and use_colour_for_fd feeds it
 * the real environment variables.
 */
#include "casewardenctl/cli/output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "keelstone/contracts/text.hpp"

namespace casewardenctl::cli {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the longest prefix of `text` (at least one byte) that is the start of some
// well-formed UTF-8 sequence: the part of an ill-formed sequence that one U+FFFD stands for.
std::size_t ill_formed_length(std::string_view text) {
  // Precondition: `text` is non-empty; lossy_utf8 only calls this with pos below the size.
  const auto b0 = static_cast<unsigned char>(text[0]);
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  std::size_t need = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // The narrowed ranges for the second byte exclude overlong forms (E0, F0), surrogates (ED) and
    // values above U+10FFFF (F4). For E0 A0 41, A0 is accepted and 41 breaks the loop, so one
    // replacement covers 2 bytes and 41 is decoded next.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t taken = 1;
  for (std::size_t i = 0; i < need && taken < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[taken]);
    if (b < lo || b > hi) break;
    ++taken;
    // Only the second byte has a narrowed range; every later byte may be any continuation byte.
    lo = 0x80;
    hi = 0xBF;
  }
  return taken;
}

bool is_set(const char* value) { return value != nullptr && *value != '\0'; }

// Waits until `fd` takes more bytes or has an error or hang-up, which the next write reports.
store::CliResult<void> wait_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  // The timeout is infinite; a signal restarts the wait instead of failing the write.
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return std::unexpected(store::CliError::io_errno(errno));
  }
  return {};
}

}  // namespace

store::CliResult<void> FdOutput::write(std::string_view text) {
  while (!text.empty()) {
    // A short write leaves the rest of `text` for the next round.
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A parent may hand over a non-blocking descriptor; a full pipe then only means that the
      // reader is slower than this program, and the line must still go out whole.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = wait_writable(fd_); !ready) return ready;
        continue;
      }
      return std::unexpected(store::CliError::io_errno(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    pos += keelstone::contracts::decode_utf8(text, pos).size;
  }
  return count;
}

std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t count = char_count(text);
  // Text already `width` characters or wider is returned unchanged, never cut.
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto c = keelstone::contracts::decode_utf8(bytes, pos);
    if (c.valid) {
      out.append(bytes.substr(pos, c.size));
      pos += c.size;
    } else {
      out.append(kReplacement);
      pos += ill_formed_length(bytes.substr(pos));
    }
  }
  return out;
}

std::string json_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

bool use_colour(const ColourEnv& env, bool is_terminal) {
  // A non-empty NO_COLOR wins over everything, CLICOLOR_FORCE included; a forcing value other than
  // "0" then wins even when the output is not a terminal.
  if (is_set(env.no_color)) return false;
  if (is_set(env.clicolor_force) && std::string_view(env.clicolor_force) != "0") return true;
  // CLICOLOR set to anything but "0", even empty, counts as on; only "0" turns colour off, and
  // that is checked before the terminal test.
  const bool clicolor_off = env.clicolor != nullptr && std::string_view(env.clicolor) == "0";
  const bool clicolor_on = env.clicolor != nullptr && !clicolor_off;
  if (clicolor_off) return false;
  if (!is_terminal) return false;
  const bool term_colours = is_set(env.term) && std::string_view(env.term) != "dumb";
  // On a terminal, a CI variable that is present at all, even empty, is enough to enable colour.
  return term_colours || clicolor_on || env.ci != nullptr;
}

bool use_colour_for_fd(int fd) {
  const ColourEnv env{std::getenv("NO_COLOR"), std::getenv("CLICOLOR"),
                      std::getenv("CLICOLOR_FORCE"), std::getenv("TERM"), std::getenv("CI")};
  return use_colour(env, ::isatty(fd) == 1);
}

}  // namespace casewardenctl::cli
