#pragma once
// Threads with a stack of a known size. glibc gives a thread started without
// a size of its own a stack as large as the soft RLIMIT_STACK at start-up:
// under `ulimit -s 16` that is 16 kB, less than the audio libraries'
// configuration parsers take.
#include <cstddef>

namespace platform {

inline constexpr std::size_t thread_stack_bytes = std::size_t{1} << 20;

// Makes thread_stack_bytes the stack of every thread started from now on
// without a size of its own: the threads the audio libraries start.
void give_new_threads_a_full_stack();

// Runs `run` on a detached thread with a stack of thread_stack_bytes. False
// when no thread can be had (RLIMIT_NPROC reached, no memory): the caller
// goes on without it.
bool start_detached_thread(void (*run)());

}  // namespace platform
