/*
 * Tests CliError, the store layer's error type, which holds one of several alternatives: engine,
 * core, source label, input/output, JSON or plain message. Each case builds one alternative and
 * checks both which alternative it holds and the text that message() gives. A table of errors that
 * print alike checks that equality looks at the alternative and its fields. Other tests check
 * three things: the wrapped error stays reachable unchanged through get_if; core and JSON errors
 * returned as std::unexpected from a CliResult function become CliErrors; and a failed read_file
 * yields the platform's text for its errno.
 */
#include "casewardenctl/store/error.hpp"
#include "casewardenctl/store/fs.hpp"
#include "casewardenctl/store/read_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <string>
#include <system_error>

#include "casewarden/contracts/ids.hpp"
#include "casewarden/contracts/source.hpp"
#include "casewarden/engine/error.hpp"
#include "keelstone/error/core_error.hpp"
#include "keelstone/json/json.hpp"

namespace casewardenctl::store {
namespace {

using casewarden::contracts::SourceLabel;
using casewarden::engine::EngineError;
using keelstone::error::CoreError;

TEST(CliErrorTest, DisplaysEachVariantWithItsOwnText) {
  // A 129-byte label is one byte past the 128-byte maximum named in the expected message, so
  // try_from fails and its error feeds the source-label row.
  const auto too_long = SourceLabel::try_from(std::string(129, 'x'));
  ASSERT_FALSE(too_long.has_value());

  // Each row pairs an error with the is<> member check of the alternative it should hold, so one
  // loop can test every alternative.
  struct Case {
    const char* name;
    CliError error;
    bool (CliError::*holds)() const;  // is<...> of the expected alternative
    std::string message;
  };
  // The engine row wrapping a core error prints only the core text. Both io rows add the "io
  // error: " prefix, whether the text comes from the errno or is given by hand. An empty message
  // stays empty.
  const Case cases[] = {
      {"engine", EngineError(EngineError::ConclusionWithoutEvidence{}),
       &CliError::is<CliError::Engine>,
       "a conclusion-type claim requires at least one supporting evidence id"},
      {"engine wrapping core", EngineError(CoreError::encryption_failed()),
       &CliError::is<CliError::Engine>, "encryption failed"},
      {"core", CoreError::encryption_failed(), &CliError::is<CliError::Core>, "encryption failed"},
      {"source label", too_long.error(), &CliError::is<CliError::SourceLabel>,
       "source label too long: 129 bytes (max 128)"},
      {"io", CliError::io_errno(EACCES), &CliError::is<CliError::Io>,
       "io error: Permission denied"},
      {"io with own text", CliError::io(std::make_error_code(std::errc::io_error), "disk on fire"),
       &CliError::is<CliError::Io>, "io error: disk on fire"},
      {"json", keelstone::json::Error{"expected value at line 1 column 1"},
       &CliError::is<CliError::Json>,
       "could not read or write workspace state: expected value at line 1 column 1"},
      {"message", CliError::message_error("no workspace at x — run `workspace init` first"),
       &CliError::is<CliError::Message>, "no workspace at x — run `workspace init` first"},
      {"empty message", CliError::message_error(""), &CliError::is<CliError::Message>, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // index() is streamed on failure, so the report shows which alternative was actually held.
    EXPECT_TRUE((c.error.*c.holds)()) << c.error.index();
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// Equality is by alternative and fields, never by display text: the table holds errors that print
// alike (a core error and the engine's wrapping of it; a refusal text that reads like an
// input/output failure; two codes with one description) and must still differ.
TEST(CliErrorTest, ComparesByAlternativeAndFields) {
  const auto too_long = SourceLabel::try_from(std::string(129, 'x'));
  ASSERT_FALSE(too_long.has_value());
  // The EIO pair under generic and system categories shows that the category counts, not just the
  // number. The JSON pair one column apart shows that the text of a JSON error is a compared
  // field.
  const CliError errors[] = {
      EngineError(EngineError::ConclusionWithoutEvidence{}),
      EngineError(CoreError::encryption_failed()),
      CoreError::encryption_failed(),
      CoreError::decryption_failed(),
      too_long.error(),
      casewarden::contracts::SourceLabelError::Empty{},
      CliError::io_errno(2),
      CliError::io_errno(EACCES),
      CliError::io(std::error_code(EIO, std::generic_category()), "disk on fire"),
      CliError::io(std::error_code(EIO, std::system_category()), "disk on fire"),
      CliError::io(std::error_code(EIO, std::generic_category()), "disk on ice"),
      keelstone::json::Error{"expected value at line 1 column 1"},
      keelstone::json::Error{"expected value at line 1 column 2"},
      CliError::message_error("a"),
      CliError::message_error("b"),
      CliError::message_error("io error: disk on fire"),
      CliError::message_error(""),
  };
  for (std::size_t i = 0; i < std::size(errors); ++i) {
    // Every alternative must compare equal to its own copy, as well as unequal to every other
    // entry.
    const CliError copy = errors[i];
    EXPECT_EQ(copy, errors[i]);
    for (std::size_t j = 0; j < std::size(errors); ++j) {
      if (i == j) continue;
      EXPECT_NE(errors[i], errors[j]) << i << " vs " << j;
    }
  }
  EXPECT_NE(CliError::message_error("a"), CliError::io_errno(2));
  // io_errno(ENOENT) must equal the CliError built straight from the std::errc code, so both
  // routes yield the same Io alternative with equal fields.
  EXPECT_EQ(CliError::io_errno(ENOENT),
            CliError(std::make_error_code(std::errc::no_such_file_or_directory)));
}

TEST(CliErrorTest, KeepsTheWrappedErrorUnchanged) {
  // new_id gives a fresh id, so matching it below shows the very id passed in survives the
  // wrapping.
  const auto source_id = casewarden::contracts::SourceId::new_id();
  const CliError error = EngineError(EngineError::RevealNotAllowed{source_id});
  const auto* engine = error.get_if<EngineError>();
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(engine->is<EngineError::RevealNotAllowed>());
  EXPECT_EQ(engine->get_if<EngineError::RevealNotAllowed>()->source_id, source_id);
  // For the engine alternative, CliError's message is the engine error's own message with nothing
  // added.
  EXPECT_EQ(error.message(), engine->message());

  const CliError io = CliError::io_errno(ENOENT);
  ASSERT_NE(io.get_if<CliError::Io>(), nullptr);
  // The stored code is compared with an errc value, which matches through the generic category
  // whatever category the code itself carries.
  EXPECT_EQ(io.get_if<CliError::Io>()->code, std::errc::no_such_file_or_directory);
}

// The lower layers' results pass up through a CliResult without any wrapping by hand.
TEST(CliErrorTest, ConvertsLowerErrorsWherePropagated) {
  const auto from_core = []() -> CliResult<int> {
    return std::unexpected(CoreError::signature_invalid());
  }();
  ASSERT_FALSE(from_core);
  EXPECT_TRUE(from_core.error().is<CliError::Core>()) << from_core.error();
  EXPECT_EQ(from_core.error().message(), CoreError::signature_invalid().message());

  const auto from_json = []() -> CliResult<int> {
    // "[1," stops after a comma, so parsing fails with a location that the message below keeps.
    auto parsed = keelstone::json::from_json<int>("[1,");
    // The JSON error is returned as std::unexpected and becomes the Json alternative without
    // naming CliError.
    if (!parsed) return std::unexpected(std::move(parsed).error());
    return *parsed;
  }();
  ASSERT_FALSE(from_json);
  EXPECT_TRUE(from_json.error().is<CliError::Json>()) << from_json.error();
  EXPECT_TRUE(from_json.error().message().starts_with("could not read or write workspace state: "))
      << from_json.error().message();
  EXPECT_NE(from_json.error().message().find(" at line 1 column "), std::string::npos)
      << from_json.error().message();
}

TEST(CliErrorTest, IoErrorOfAFailedReadCarriesThePlatformText) {
  const auto read = [&]() -> CliResult<std::string> {
    // The directory is not expected to exist, giving ENOENT, whose platform text is checked below.
    auto bytes = read_file("/nonexistent-casewarden-dir/workspace.json");
    // The read_file error becomes CliError's Io alternative as it is returned.
    if (!bytes) return std::unexpected(bytes.error());
    return std::string(bytes->view());
  }();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is<CliError::Io>()) << read.error();
  EXPECT_EQ(read.error().message(), "io error: No such file or directory");
}

}  // namespace
}  // namespace casewardenctl::store
