#include "casewardenctl/cli/entry.hpp"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "casewarden/engine/crypto.hpp"
#include "casewardenctl/cli/output.hpp"
#include "casewardenctl/cli/parse.hpp"
#include "casewardenctl/cli/run.hpp"
#include "keelstone/crypto/start.hpp"
#include "keelstone/error/start_error.hpp"
#include "keelstone/json/start.hpp"
#include "keelstone/json/utf8.hpp"

namespace casewardenctl::cli {

namespace {

constexpr std::string_view kOutOfMemoryLine = "error: io error: Cannot allocate memory\n";

std::string program_name(const char* argv0) {
  if (argv0 != nullptr) {
    std::string name = std::filesystem::path(argv0).filename().string();
    if (!name.empty() && keelstone::json::is_valid_utf8(name)) return name;
  }
  return std::string(kProgramName);
}

// The error line of a failed command, in one write; status 1. The message may name a path,
// which may hold any bytes: those that are not UTF-8 are shown as U+FFFD, as result lines show
// them.
int report(Output& err, const CliError& error) {
  (void)err.write("error: " + lossy_utf8(error.message()) + "\n");
  return 1;
}

// A library that runs out of memory while starting is reported as any allocation that failed
// is; any other refusal names the library.
CliError start_failure(const keelstone::error::StartError& error) {
  if (error.is<keelstone::error::StartError::OutOfMemory>()) return CliError::io_errno(ENOMEM);
  return CliError::message_error(error.message());
}

// Every library sets itself up here, on the main thread, before a workspace or its lock is
// touched. Left to their first use, OpenSSL's set-up and fetch and simdjson's processor
// detection happened wherever that use was, possibly on a helper thread in the middle of a
// command, and an allocation that failed there crashed or terminated the process. Here
// OpenSSL's failures are reported, and should simdjson's still end the process, nothing has
// been done yet.
CliResult<void> start_libraries() {
  if (auto started = keelstone::json::start_parser(); !started) {
    return std::unexpected(start_failure(started.error()));
  }
  if (auto started = keelstone::crypto::start_primitives(); !started) {
    return std::unexpected(start_failure(started.error()));
  }
  if (auto started = casewarden::engine::start_key_derivation(); !started) {
    return std::unexpected(start_failure(started.error()));
  }
  return {};
}

int parse_and_run(int argc, const char* const* argv, Output& out, Output& err) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseSettings settings;
  settings.program = program_name(argc > 0 ? argv[0] : nullptr);
  settings.colour_out = use_colour_for_fd(1);
  settings.colour_err = use_colour_for_fd(2);

  auto parsed = parse_command_line(args, settings);
  if (auto* exit = std::get_if<ParserExit>(&parsed)) {
    // Help or the version asked for is the command's output: when it cannot be written the run
    // failed, as a listing that cannot be written does. A refusal already ends in failure, and
    // nothing else can be said if standard error refuses its text.
    if (!exit->out.empty()) {
      if (auto written = out.write(exit->out); !written) return report(err, written.error());
    }
    if (!exit->err.empty()) (void)err.write(exit->err);
    return exit->status;
  }
  const Cli cli = std::move(std::get<Cli>(parsed));
  auto result = run_command(cli, out);
  if (!result) return report(err, result.error());
  return 0;
}

}  // namespace

int cli_main(int argc, const char* const* argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit then fails with EFBIG, reported like any write error,
  // instead of ending the process before it has said anything.
  std::signal(SIGXFSZ, SIG_IGN);
  FdOutput out(1);
  FdOutput err(2);
  // The runner turns what its command throws into the command's error; what is left (building
  // the command tree, parsing, the error line itself) can only be an allocation that failed.
  try {
    if (auto started = start_libraries(); !started) return report(err, started.error());
    return parse_and_run(argc, argv, out, err);
  } catch (...) {
    try {
      return report(err, error_of_current_exception());
    } catch (...) {
      // Not even the line could be made: its fixed text needs no memory.
      (void)err.write(kOutOfMemoryLine);
      return 1;
    }
  }
}

}  // namespace casewardenctl::cli
