#pragma once
// What must be undone on the way out of the program, whichever way it ends:
// a normal return from main, a signal that ends it, a hang-up, a crash. Each
// concern registers its own step; the steps run newest first, before the
// terminal is given back. Steps run from signal handlers too, so each must be
// async-signal-safe and return at once.

namespace platform {

using ExitStep = void (*)();

// Registers a step; registering the same step again does nothing. Not for
// use from signal handlers.
void add_exit_step(ExitStep step);

// Runs every registered step once, newest first. Async-signal-safe; later
// calls do nothing.
void run_exit_steps();

}  // namespace platform
