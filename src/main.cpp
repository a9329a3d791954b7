/*
 * Runs the reaction trials on a text screen until Esc is pressed. Each round waits a random time,
 * sounds a tone, times the key that answers it and records either a reaction or an early press.
 * take_options comes first, so a command it answers never touches the screen, and finish_run
 * supplies the exit status after the last trial.
 */
#include "commands.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/generator.hpp"
#include "platform/keyboard.hpp"
#include "platform/tone.hpp"
#include "reaction.hpp"
#include "results.hpp"

int main(int argc, char** argv)
{
    using namespace platform;

    if (const auto answered = take_options(argc, argv)) {
        return *answered;
    }

    int n = 0;
    int key = 0;
    bool early = false;
    float counttime = 0;
    // platform::time is also called as a function below, so the type needs the struct keyword.
    struct platform::time begintime {};
    struct platform::time endtime {};

    platform::srand(static_cast<unsigned>(platform::time(nullptr)));

    for (;;) {
        textcolor(2);
        textbackground(1);
        clrscr();
        gotoxy(5, 4);
        cprintf("Test your speed.");
        gotoxy(5, 5);
        cprintf("Press any key when you hear a sound.\r\n");
        flush_keys();

        n = 0;
        // The limit is drawn afresh on each pass, from 2 to 9 for a non-negative rand. Without a
        // key the wait is thus at least 2 and at most 9 sleeps, and at n = 2 a draw of 2 already
        // ends it.
        while (!kbhit() && n < platform::rand() % 8 + 2) {
            platform::sleep(1);
            n = n + 1;
        }

        early = kbhit() != 0;
        if (early) {
            key = flush_keys();
        } else {
            sound(3000);
            gettime(&begintime);
            key = getch();
            flush_keys();
            gettime(&endtime);
            nosound();
            // A key read after the tone began can still be judged early, so this may send the
            // trial to the early branch although the wait saw no key.
            early = key_before_the_stimulus();
        }

        if (early) {
            gotoxy(5, 7);
            cprintf("Fool!");
            record_early(n, key);
            sound(50);
            delay(5000);
            nosound();
        } else {
            counttime = reaction_seconds(begintime, endtime);
            gotoxy(5, 7);
            cprintf("Your Speed is %G second.\r\n", static_cast<double>(counttime));
            record_reaction(counttime, n, key);
        }

        gotoxy(5, 8);
        cprintf("Press <Esc> to quit, other to continue...");
        if (getch() == 27) {
            break;
        }
    }
    return finish_run();
}
