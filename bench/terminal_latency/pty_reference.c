/* The instrument held against a known source: the reader runs on a pty whose
   master this process writes a byte to, stamped right after write()
   returned. What the reader reports after that stamp is the cost of the pty
   and the reader themselves, the floor under every terminal's figure.

   pty_reference READER FIFO PRESSES WARMUP */
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>

#include "latency_common.h"

struct pty_keys {
    int master;
    int fifo;
};

static long long press(void* context)
{
    const struct pty_keys* keys = context;
    if (write(keys->master, "a", 1) != 1) {
        perror("write");
    }
    return now_ns();
}

static long long arrival(void* context)
{
    return next_stamp(((const struct pty_keys*)context)->fifo, 2000);
}

static void release(void* context)
{
    (void)context;
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: pty_reference READER FIFO PRESSES WARMUP\n");
        return 2;
    }
    const int presses = atoi(argv[3]);
    const int warmup = atoi(argv[4]);
    int master = -1;
    const pid_t child = forkpty(&master, NULL, NULL, NULL);
    if (child < 0) {
        perror("forkpty");
        return 1;
    }
    if (child == 0) {
        execl(argv[1], argv[1], argv[2], (char*)NULL);
        _exit(127);
    }
    const int fifo = open_reader(argv[2], 5000);
    if (fifo < 0) {
        kill(child, SIGTERM);
        return 1;
    }
    struct pty_keys keys = {master, fifo};
    const struct injector injector = {press, arrival, release, &keys};
    const int status =
        run_presses("pty written directly (the instrument's own cost)", &injector, presses, warmup);
    if (write(master, "q", 1) != 1) {
        kill(child, SIGTERM);
    }
    waitpid(child, NULL, 0);
    return status;
}
