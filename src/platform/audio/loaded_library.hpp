#pragma once
// Functions of a shared library opened at run time (dlopen), so that the
// program starts, and falls back, where the library is not installed.
//
// Each library's functions are listed once, as a list macro of
// X(member, function) entries; LOADED_FUNCTION makes a table's member of
// the function's own type from an entry, RESOLVE_LOADED_FUNCTION looks the
// function up by its own name into that member, and all_resolved() says
// whether all of them were found.
#include <dlfcn.h>

#include <algorithm>
#include <functional>
#include <initializer_list>

namespace platform {

// Sets `function` to the library's symbol `name`; false when it has none.
template <class Function>
bool resolve(void* library, Function& function, const char* name)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

// Whether every function of a list was found: the list's
// RESOLVE_LOADED_FUNCTION terms, in braces.
inline bool all_resolved(std::initializer_list<bool> found)
{
    return std::ranges::all_of(found, std::identity{});
}

// Opens `soname` and fills a table with `resolve_all`; nothing when the
// library or one of the functions is missing. The table lives as long as
// the library, to the end of the process.
template <class Table>
Table* load_library(const char* soname, bool (*resolve_all)(void* library, Table& table))
{
    void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return nullptr;
    }
    auto* table = new Table;
    if (resolve_all(library, *table)) {
        return table;
    }
    delete table;
    return nullptr;
}

}  // namespace platform

// NOLINTBEGIN(bugprone-macro-parentheses): they expand to a declaration and
// to an element of a list.
#define LOADED_FUNCTION(member, function) decltype(&function) member = nullptr;
#define RESOLVE_LOADED_FUNCTION(member, function) ::platform::resolve(library, table.member, #function),
// NOLINTEND(bugprone-macro-parentheses)
