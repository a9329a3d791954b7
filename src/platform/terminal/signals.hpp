#pragma once
// Inside the terminal session: which signals it takes and how. The handlers
// only note what came; the session takes the notes and acts on them
// (TerminalJobControl), inside the event loop's waits.
#include <csignal>

namespace platform::terminal_signals {

// Installs the session's handlers for the signals it answers, blocks those
// signals and returns the mask to wait with, which takes them. SIGPIPE is
// ignored from then on.
sigset_t take();

// Puts the default actions back for the signals the session answers and
// unblocks them.
void give_back();

// Installs the handlers that give the terminal back at a crash.
void restore_at_crash();

// Stops the process by the signal's default action. True when it was stopped
// and has been continued; false where the kernel does not stop it (a process
// group with no parent in the session).
bool stop_by(int signal_number);

// What the handlers noted: an ending signal stays noted; the others are
// cleared as they are taken.
int ending_signal_arrived();  // 0 when none came
int take_stop_signal();       // 0 when none came
bool take_continued();
bool take_resized();

// Gives the terminal back and dies of the signal.
[[noreturn]] void end_by(int signal_number);

}  // namespace platform::terminal_signals
