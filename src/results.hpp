#pragma once
// What the program does with its command line and with each trial's result:
// it answers --help, --version and --stats, appends the rows of --log and
// keeps the figures of --summary. With no options none of it touches the
// screen, a file or the platform.

#include <optional>

// Reads the command line before anything else. Returns the exit status when
// the command has been answered without trials (help, version, statistics, a
// mistake, a log that cannot be kept); nothing when the trials are to run.
std::optional<int> take_options(int argc, char** argv);

// A trial's result, told right after it is shown: a reaction and its time as
// shown, or an early press; the random wait's one-second pauses and the code
// of the key that was pressed. A reaction whose key came before the heard
// onset is kept as an early press; one with more than a day between the tone
// and the key (a stop) is kept nowhere, and the screen's last line says so
// when a log is kept.
void record_reaction(float counttime, int n, int key);
void record_early(int n, int key);

// The person ended the run with Esc: with --summary the terminal is given
// back now and the run's figures are printed below the screen. Returns the
// exit status: 1 when the summary could not be written.
int finish_run();
