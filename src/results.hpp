#pragma once
// What the program does with each trial's result: it appends the rows of
// --log and keeps the figures of --summary. With neither none of it touches
// the screen, a file or the platform.

#include <optional>

#include "options.hpp"

// Readies the run for the trials with `options`: refuses it where the
// terminal session would, before a log is created for a run that cannot take
// place, and opens the log of --log. Returns the exit status when the run
// cannot take place (1, or 2 for a log that cannot be kept); nothing when it
// is ready.
std::optional<int> start_run(const Options& options);

// A trial's result, told right after it is shown: a reaction and its time in
// seconds as shown, or an early press; the random wait's one-second pauses
// (`waits`) and the code of the key that was pressed. A reaction whose key came before the heard
// onset is kept as an early press; one with more than a day between the tone
// and the key (a stop) is kept nowhere, and the screen's last line says so
// when a log is kept.
void record_reaction(float seconds, int waits, int key);
void record_early(int waits, int key);

// The person ended the run with Esc: with --summary the terminal is given
// back now and the run's figures are printed below the screen. Returns the
// exit status: 1 when the summary could not be written.
int finish_run();
