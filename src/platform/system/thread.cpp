/*
 * Both entry points build their attributes through one helper, so threads started with the default
 * size and the detached ones started here get the same stack. The function to run travels to its
 * thread as a heap copy, whose ownership passes over only once the thread exists.
 */
#include "platform/system/thread.hpp"

#include <pthread.h>

#include <memory>

namespace platform {
namespace {

using Function = void (*)();

void* run_function(void* function)
{
    // Frees the copy that start_detached_thread released, once the function has returned.
    const std::unique_ptr<Function> owned(static_cast<Function*>(function));
    (*owned)();
    return nullptr;
}

// Attributes with a stack of thread_stack_bytes; false when they cannot be
// made.
bool full_stack_attributes(pthread_attr_t& attributes)
{
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    if (pthread_attr_setstacksize(&attributes, thread_stack_bytes) != 0) {
        pthread_attr_destroy(&attributes);
        return false;
    }
    return true;
}

}  // namespace

void give_new_threads_a_full_stack()
{
    pthread_attr_t attributes;
    if (full_stack_attributes(attributes)) {
        // Where it fails the libraries' threads keep glibc's size.
        [[maybe_unused]] const int ignored = pthread_setattr_default_np(&attributes);
        pthread_attr_destroy(&attributes);
    }
}

bool start_detached_thread(void (*run)())
{
    pthread_attr_t attributes;
    if (!full_stack_attributes(attributes)) {
        return false;
    }
    auto function = std::make_unique<Function>(run);
    pthread_t thread{};
    const bool started = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                         pthread_create(&thread, &attributes, run_function, function.get()) == 0;
    if (started) {
        // The thread may already have freed the copy, so the pointer is given up without being
        // read; after a failed start, `function` still owns it.
        [[maybe_unused]] Function* owned_by_the_thread = function.release();
    }
    pthread_attr_destroy(&attributes);
    return started;
}

}  // namespace platform
