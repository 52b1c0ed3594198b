/*
 * Passes the arguments to cli_main; its result is the exit status.
 */
#include "casewardenctl/cli/entry.hpp"

int main(int argc, char** argv) { return casewardenctl::cli::cli_main(argc, argv); }
