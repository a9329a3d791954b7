// Prints the environment that starts the program under libfaketime at the
// first calendar instant whose first random wait is two seconds, drawn by
// the program's own generator (tests/support/short_waits.*), one
// NAME=VALUE a line.
#include <cstdio>

#include "support/short_waits.hpp"

int main()
{
    for (const auto& [name, value] : rt_test::first_wait_environment(2)) {
        std::printf("%s=%s\n", name.c_str(), value.c_str());
    }
    return 0;
}
