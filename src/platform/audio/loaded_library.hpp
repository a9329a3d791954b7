#pragma once
// Functions of a shared library opened at run time (dlopen), so that the
// program starts, and falls back, where the library is not installed.
#include <dlfcn.h>

namespace platform {

// Sets `function` to the library's symbol `name`; false when it has none.
template <class Function>
bool resolve(void* library, Function& function, const char* name)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

}  // namespace platform
