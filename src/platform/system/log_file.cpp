#include "platform/system/log_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>

#include "platform/system/descriptor_write.hpp"
#include "platform/system/ending_signals.hpp"

namespace platform {
namespace {

using std::chrono::milliseconds;

int log_fd = -1;
// The header and the reading of a file's start, given with the path.
std::string header;
LogStart (*classify_start)(std::string_view start) = nullptr;

// How long a lock held by another program may hold the start (then the log is
// refused), and a row (then it is written without the lock).
constexpr milliseconds open_lock_wait{2000};
constexpr milliseconds append_lock_wait{500};

std::string reason(int error_number)
{
    return std::strerror(error_number);
}

enum class Lock { held, busy, unsupported, ended };

// How the log waits between tries of a lock another program holds.
LockPause pause_while_locked = nullptr;
constexpr milliseconds lock_retry{10};

void pause_without_a_loop()
{
    const struct timespec pause {
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(lock_retry).count()
    };
    nanosleep(&pause, nullptr);
}

// Takes the file's exclusive lock, waiting at most `wait` for another
// program to let it go, and trying again after each pause. A file system
// without locks is no reason to refuse a log: rows are whole without the
// lock, which only keeps a header from being written twice. With `held_back`,
// the pauses are waits for those signals, and one of them ends the wait: it
// is then in `taken`.
Lock lock_within(int fd, milliseconds wait, const sigset_t* held_back = nullptr, int* taken = nullptr)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return Lock::held;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return Lock::unsupported;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return Lock::busy;
        }
        if (held_back != nullptr) {
            const struct timespec pause {
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(lock_retry).count()
            };
            const int signal_number = sigtimedwait(held_back, nullptr, &pause);
            if (signal_number > 0) {
                *taken = signal_number;
                return Lock::ended;
            }
        } else {
            (pause_while_locked != nullptr ? pause_while_locked : pause_without_a_loop)();
        }
    }
}

// The signals that would end the program as it opens the log: those the
// session answers once it runs, while their default action is still in
// place and they are not blocked already. They are held back while the log
// is made ready, so that the program is never ended with a file it made and
// left empty. SIGXFSZ is not among them: a header past the size limit is a
// write that fails, told as such (see the row writer below), not the program's end.
sigset_t ending_by_default(const sigset_t& blocked)
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal_number : ending_signals) {
        struct sigaction action {};
        if (signal_number != SIGXFSZ && sigismember(&blocked, signal_number) == 0 &&
            sigaction(signal_number, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
            action.sa_handler == SIG_DFL) {
            sigaddset(&signals, signal_number);
        }
    }
    return signals;
}

// Writes `text` in one write at the end of the file, which holds `size`
// bytes, with space for it reserved first; a short write is a failure. A
// file grown past the process's size limit is a failed write like any other,
// not the end of the program: the limit is checked first, and the signal
// that reserving or writing past it raises (tmpfs raises it for the
// reservation) is held back and dropped.
std::optional<std::string> write_once(int fd, std::string_view text, off_t size)
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(size) + text.size() > limit.rlim_cur) {
        return reason(EFBIG);
    }
    sigset_t size_limit;
    sigset_t previous;
    sigemptyset(&size_limit);
    sigaddset(&size_limit, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &size_limit, &previous);
    int error_number = 0;
    ssize_t written = -1;
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, size, static_cast<off_t>(text.size())) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        error_number = errno;
    } else {
        written = write_uninterrupted(fd, text);
        error_number = errno;
    }
    if (error_number == EFBIG) {
        const struct timespec no_wait {
        };
        sigtimedwait(&size_limit, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (written < 0) {
        return reason(error_number);
    }
    if (static_cast<std::size_t>(written) != text.size()) {
        return "only " + std::to_string(written) + " of " + std::to_string(text.size()) +
               " bytes written (file system full?)";
    }
    return std::nullopt;
}

// What goes before a row appended to a file of `size` bytes: the header when
// the file is empty (new, or emptied since: `: > log`, logrotate's
// copytruncate), a line end when it ends inside a line (a row cut short by an
// earlier failure, a header written by hand), else nothing.
std::optional<std::string> lead_in(int fd, off_t size, std::string& text)
{
    text.clear();
    if (size == 0) {
        text = header;
        return std::nullopt;
    }
    char last = '\n';
    if (pread(fd, &last, 1, size - 1) != 1) {
        return reason(errno);
    }
    if (last != '\n') {
        text = "\r\n";
    }
    return std::nullopt;
}

// Appends `row` with what must go before it; called under the lock where
// there is one, so that a header is written once whoever appends first.
std::optional<std::string> append_locked(int fd, std::string_view row)
{
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return reason(errno);
    }
    if (status.st_nlink == 0) {
        return "the file has been removed";
    }
    std::string text;
    if (auto problem = lead_in(fd, status.st_size, text)) {
        return problem;
    }
    text += row;
    return write_once(fd, text, status.st_size);
}

// Refuses a file whose first line is not ours, and writes the header into an
// empty one.
std::optional<std::string> prepare(int fd)
{
    std::array<char, log_start_bytes> start{};
    const ssize_t count = pread(fd, start.data(), start.size(), 0);
    if (count < 0) {
        return reason(errno);
    }
    switch (classify_start({start.data(), static_cast<std::size_t>(count)})) {
        case LogStart::foreign:
            return "not a reaction-timer log (its first line is not the header)";
        case LogStart::empty:
            // After a byte-order mark, if the file holds one.
            return write_once(fd, header, count);
        case LogStart::ours:
        case LogStart::blank:
            break;
    }
    return std::nullopt;
}

// Opens the log for appending, and says whether this call created it.
int open_for_appending(const std::string& path, bool& created)
{
    // Non-blocking so that a device named by mistake cannot hold the open; a
    // regular file ignores the flag.
    constexpr int flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
        // O_CREAT again: a dangling symbolic link is followed and its target
        // made, as a plain open for appending would.
        fd = open(path.c_str(), flags | O_CREAT, 0644);
    }
    return fd;
}

}  // namespace

std::optional<std::string> open_log(const std::string& path, LogFormat format, LockPause pause,
                                    SignalsOnceReady once_ready)
{
    header = format.header;
    classify_start = format.classify_start;
    sigset_t previous_mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &previous_mask);
    const sigset_t held_back = ending_by_default(previous_mask);
    pthread_sigmask(SIG_BLOCK, &held_back, nullptr);
    int ending_signal = 0;
    bool created = false;
    int fd = open_for_appending(path, created);
    std::optional<std::string> problem;
    if (fd < 0) {
        problem = reason(errno);
    }
    // With a standard descriptor closed the log would take its number, and
    // the terminal session, which puts /dev/null on standard error, would
    // swallow the rows.
    if (fd >= 0 && fd <= STDERR_FILENO) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int error_number = errno;
        close(fd);
        fd = moved;
        if (fd < 0) {
            problem = reason(error_number);
        }
    }
    struct stat status {};
    if (!problem && (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        problem = "not a regular file";
    }
    if (!problem) {
        const Lock lock = lock_within(fd, open_lock_wait, &held_back, &ending_signal);
        if (lock == Lock::busy) {
            problem = "locked by another program; gave up after " +
                      std::to_string(open_lock_wait.count() / 1000) + " seconds";
        } else if (lock != Lock::ended) {
            problem = prepare(fd);
        }
        if (lock == Lock::held) {
            flock(fd, LOCK_UN);
        }
    }
    if (ending_signal == 0) {
        const struct timespec no_wait {
        };
        ending_signal = std::max(0, sigtimedwait(&held_back, nullptr, &no_wait));
    }
    if (problem || ending_signal != 0) {
        if (fd >= 0) {
            close(fd);
        }
        // A refused log, or a run ended before its log was ready, leaves
        // nothing behind that was not there before.
        if (created) {
            unlink(path.c_str());
        }
    }
    sigset_t mask_now = previous_mask;
    if (!problem && ending_signal == 0 && once_ready == SignalsOnceReady::held) {
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
            if (sigismember(&held_back, signal_number) == 1) {
                sigaddset(&mask_now, signal_number);
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &mask_now, nullptr);
    if (ending_signal != 0) {
        // Its default action, taken now that the file is gone.
        raise(ending_signal);
        return "ended by signal " + std::to_string(ending_signal);
    }
    if (problem) {
        return problem;
    }
    if (log_fd >= 0) {
        close(log_fd);
    }
    log_fd = fd;
    pause_while_locked = pause;
    return std::nullopt;
}

std::optional<std::string> append_to_log(std::string_view row)
{
    const Lock lock = lock_within(log_fd, append_lock_wait);
    auto problem = append_locked(log_fd, row);
    if (lock == Lock::held) {
        flock(log_fd, LOCK_UN);
    }
    return problem;
}

}  // namespace platform
