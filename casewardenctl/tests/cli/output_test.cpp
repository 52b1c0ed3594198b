#include "casewardenctl/cli/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace casewardenctl::cli {
namespace {

// A pipe whose writing end is non-blocking, with a reader that starts only after a pause and
// then takes at most `limit` bytes before it closes its end.
class SlowReaderPipe {
 public:
  explicit SlowReaderPipe(std::size_t limit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    ::fcntl(write_fd_, F_SETFL, ::fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this, limit] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      char buffer[4096];
      while (received_.size() < limit) {
        const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        received_.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(read_fd_);
    });
  }
  SlowReaderPipe(const SlowReaderPipe&) = delete;
  SlowReaderPipe& operator=(const SlowReaderPipe&) = delete;
  ~SlowReaderPipe() { finish(); }

  [[nodiscard]] int write_fd() const { return write_fd_; }

  // Closes the writing end and waits for the reader; returns what it received.
  const std::string& finish() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
    if (reader_.joinable()) reader_.join();
    return received_;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::string received_;
  std::thread reader_;
};

TEST(FdOutputTest, WaitsForASlowReaderOfANonBlockingPipe) {
  // Far more than a pipe holds, so that the writer finds it full many times over.
  std::string text;
  for (int i = 0; text.size() < (std::size_t{1} << 20); ++i) text += std::to_string(i) + "\n";
  SlowReaderPipe pipe(text.size());
  FdOutput out(pipe.write_fd());
  const auto written = out.write(text);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(pipe.finish(), text);
}

TEST(FdOutputTest, AReaderThatLeavesWhileTheWriterWaitsIsABrokenPipe) {
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  {
    SlowReaderPipe pipe(std::size_t{1} << 16);
    FdOutput out(pipe.write_fd());
    const auto written = out.write(std::string(std::size_t{4} << 20, 'x'));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), "io error: Broken pipe");
  }
  std::signal(SIGPIPE, previous);
}

TEST(PadTest, CountsUnicodeScalarValuesAndNeverCuts) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"draft", 10, "draft     "},
      {"source_sensitive", 16, "source_sensitive"},
      {"PublicDocument", 12, "PublicDocument"},
      {"é", 3, "é  "},                 // two bytes, one character
      {"e\xCC\x81", 3, "e\xCC\x81 "},  // a combining accent is a character of its own
      {"日本", 4, "日本  "},
      {"", 2, "  "},
      {"a\xff", 3, "a\xff "},  // a stray byte counts as one
  };
  for (const Case& c : cases) EXPECT_EQ(pad(c.text, c.width), c.want) << c.text;
}

TEST(LossyUtf8Test, EachIllFormedPartBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain é", "plain é"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // a cut-short sequence is one part
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xF0\x9F\x98", r},
      {"\xED\xA0\x80", r + r + r},  // a surrogate: no valid prefix beyond its first byte
      {"\xC0\xAF", r + r},          // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},
  };
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.want);
}

TEST(JsonQuoteTest, EscapesExactlyWhatJsonRequires) {
  EXPECT_EQ(json_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(json_quote("\b\t\n\f\r"), "\"\\b\\t\\n\\f\\r\"");
  EXPECT_EQ(json_quote(std::string("\x00\x01\x1f", 3)), "\"\\u0000\\u0001\\u001f\"");
  EXPECT_EQ(json_quote("\x7f é / <cannot decrypt>"), "\"\x7f é / <cannot decrypt>\"");
}

TEST(ColourTest, FollowsTheUsualConventions) {
  struct Case {
    ColourEnv env;
    bool terminal;
    bool want;
  };
  const std::vector<Case> cases = {
      {{nullptr, nullptr, nullptr, "xterm", nullptr}, true, true},
      {{nullptr, nullptr, nullptr, "xterm", nullptr}, false, false},
      {{"1", nullptr, nullptr, "xterm", nullptr}, true, false},
      {{"", nullptr, nullptr, "xterm", nullptr}, true, true},  // NO_COLOR empty: not set
      {{"1", nullptr, "1", "xterm", nullptr}, true, false},    // NO_COLOR wins
      {{nullptr, nullptr, "1", nullptr, nullptr}, false, true},
      {{nullptr, nullptr, "0", "xterm", nullptr}, false, false},
      {{nullptr, "0", nullptr, "xterm", nullptr}, true, false},
      {{nullptr, nullptr, nullptr, "dumb", nullptr}, true, false},
      {{nullptr, "1", nullptr, "dumb", nullptr}, true, true},
      {{nullptr, nullptr, nullptr, nullptr, "true"}, true, true},
      {{nullptr, nullptr, nullptr, nullptr, nullptr}, true, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(use_colour(cases[i].env, cases[i].terminal), cases[i].want) << "case " << i;
  }
}

}  // namespace
}  // namespace casewardenctl::cli
