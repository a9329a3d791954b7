/* The baseline for launch-to-prompt: a process that does nothing but put the
   program's first line where the program puts it, then waits to be ended. */
#include <stdio.h>
#include <unistd.h>

int main(void)
{
    static const char line[] = "\x1b[32;44m\x1b[2J\x1b[4;5HTest your speed.";
    if (write(STDOUT_FILENO, line, sizeof line - 1) < 0) {
        return 1;
    }
    pause();
    return 0;
}
