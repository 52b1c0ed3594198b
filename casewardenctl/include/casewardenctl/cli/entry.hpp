#pragma once

// The program's entry: one command per process.

namespace casewardenctl::cli {

// Parses `argv`, runs the command and returns the exit status: 0 when the command succeeded or
// help or the version was asked for; 1 when the command failed ("error: <message>" written to
// standard error in one write); 2 when the command line was refused (the parser's message and
// usage, or the help, on standard error). SIGPIPE and SIGXFSZ are ignored from here on, so that
// a closed output pipe or a write past the file-size limit becomes the failing command's Io
// error instead of ending the process unreported. Before the command line is read, the
// libraries set themselves up (libsodium, OpenSSL's default context and HMAC, simdjson's choice
// of implementation); one that cannot is the error line and status 1, and nothing else is done.
// No exception leaves it: one that escapes the parser or the runner (an allocation that failed)
// is the command's error line and status 1.
[[nodiscard]] int cli_main(int argc, const char* const* argv);

}  // namespace casewardenctl::cli
