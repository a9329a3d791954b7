#include "platform/log_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/descriptor_write.hpp"
#include "trial_log.hpp"

namespace platform {
namespace {

int log_fd = -1;
// The file ended inside a line (a row cut short by an earlier failure, or a
// header written by hand): the first row starts with a line end of its own.
bool line_end_due = false;

std::string reason(int error_number)
{
    return std::strerror(error_number);
}

// Writes `text` in one write at the end of the file, which holds `size`
// bytes; a short write is a failure. A file grown past the process's size
// limit is a failed write like any other, not the end of the program: the
// limit's signal is held back during the write and dropped.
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
    const ssize_t written = write_uninterrupted(fd, text);
    const int error_number = errno;
    if (written < 0 && error_number == EFBIG) {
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

// Reads the file's first bytes and last byte and writes the header when the
// file is empty; under an exclusive lock, so that two programs creating the
// same log write one header between them.
std::optional<std::string> prepare(int fd)
{
    line_end_due = false;
    std::array<char, log_start_bytes> start{};
    const ssize_t count = pread(fd, start.data(), start.size(), 0);
    if (count < 0) {
        return reason(errno);
    }
    switch (classify_log_start({start.data(), static_cast<std::size_t>(count)})) {
        case LogStart::foreign:
            return "not a reaction-timer log (its first line is not the header)";
        case LogStart::empty:
            return write_once(fd, log_header(), 0);
        case LogStart::ours:
        case LogStart::blank:
            break;
    }
    struct stat status {};
    char last = '\n';
    if (fstat(fd, &status) != 0 || pread(fd, &last, 1, status.st_size - 1) != 1) {
        return reason(errno);
    }
    line_end_due = last != '\n';
    return std::nullopt;
}

}  // namespace

std::optional<std::string> open_log(const std::string& path)
{
    // Non-blocking so that a device named by mistake cannot hold the open; a
    // regular file ignores the flag.
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0) {
        return reason(errno);
    }
    // With a standard descriptor closed the log would take its number, and
    // the terminal session, which puts /dev/null on standard error, would
    // swallow the rows.
    if (fd <= STDERR_FILENO) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        if (moved < 0) {
            return reason(errno);
        }
        fd = moved;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return "not a regular file";
    }
    flock(fd, LOCK_EX);
    auto problem = prepare(fd);
    flock(fd, LOCK_UN);
    if (problem) {
        close(fd);
        return problem;
    }
    if (log_fd >= 0) {
        close(log_fd);
    }
    log_fd = fd;
    return std::nullopt;
}

std::optional<std::string> append_to_log(std::string_view row)
{
    struct stat status {};
    if (fstat(log_fd, &status) != 0) {
        return reason(errno);
    }
    if (status.st_nlink == 0) {
        return "the file has been removed";
    }
    std::string text = line_end_due ? "\r\n" : "";
    text += row;
    const int reserved =
        fallocate(log_fd, FALLOC_FL_KEEP_SIZE, status.st_size, static_cast<off_t>(text.size()));
    if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
        return reason(errno);
    }
    auto problem = write_once(log_fd, text, status.st_size);
    if (!problem) {
        line_end_due = false;
    }
    return problem;
}

std::optional<std::string> read_whole_file(const std::string& path, std::string& error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = reason(errno);
        return std::nullopt;
    }
    std::string contents;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = "not a regular file";
        close(fd);
        return std::nullopt;
    }
    if (status.st_size > 0) {
        contents.reserve(static_cast<std::size_t>(status.st_size));
    }
    std::array<char, 1 << 16> buffer{};
    for (;;) {
        const ssize_t count = read(fd, buffer.data(), buffer.size());
        if (count == 0) {
            break;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = reason(errno);
            close(fd);
            return std::nullopt;
        }
        contents.append(buffer.data(), static_cast<std::size_t>(count));
    }
    close(fd);
    return contents;
}

}  // namespace platform
