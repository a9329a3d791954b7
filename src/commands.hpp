#pragma once
// What the program does with its command line: it answers --help, --version
// and --stats and the mistakes, and starts the run for the trials with the
// options given (results.hpp).

#include <optional>

// Reads the command line before anything else. Returns the exit status when
// the command has been answered without trials (help, version, statistics, a
// mistake, a log that cannot be kept); nothing when the trials are to run.
std::optional<int> take_options(int argc, char** argv);
