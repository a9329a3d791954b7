/*
 * Runs one program on a pseudo-terminal and collects its output and exit status. start builds the
 * argument and environment arrays and forks; after that wait_for, pump and wait_exit loop over
 * read_some, which appends bytes to output_ and notes their time in reads_. Output is taken from
 * the pty only while one of these loops runs. reap fills status_ once, and the loops use it to
 * tell a quiet program from an ended one.
 */
#include "pty_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "monitor_recorder.hpp"

namespace sound_support {

PtyChild::PtyChild(Options options) : options_(std::move(options)) {}

PtyChild::~PtyChild()
{
    if (running()) {
        ::kill(pid_, SIGTERM);
        if (!wait_exit(2.0)) {
            ::kill(pid_, SIGKILL);
            reap(true);
        }
    }
    if (master_ >= 0) {
        ::close(master_);
    }
}

bool PtyChild::start(std::string& error)
{
    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> words{options_.program};
    words.insert(words.end(), options_.arguments.begin(), options_.arguments.end());
    std::vector<char*> argv;
    // The pointers refer to the strings' own storage, so words must not grow or change between
    // here and the exec.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // An entry without '=' counts as a name as a whole, since substr accepts npos as a length.
        const std::string name(text.substr(0, text.find('=')));
        const auto named = [&](const std::string& other) { return other == name; };
        const bool replaced = std::any_of(options_.set_environment.begin(), options_.set_environment.end(),
                                          [&](const auto& pair) { return named(pair.first); });
        // Removal concerns inherited entries only: a name in both lists is still set by the loop
        // below.
        const bool removed =
            std::any_of(options_.unset_environment.begin(), options_.unset_environment.end(), named);
        if (!replaced && !removed) {
            environment.emplace_back(text);
        }
    }
    for (const auto& [name, value] : options_.set_environment) {
        environment.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    struct winsize size {};
    size.ws_row = options_.rows;
    size.ws_col = options_.columns;
    launched_at_ = monotonic_now();
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) {
        error = std::string("forkpty: ") + std::strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        // execve does not search PATH, so the program must be given as a path. A failed exec shows
        // up as exit code 127 in the wait status, not in start's result.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Programs started later must not inherit the master, or closing it here would not hang up
    // this terminal.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    return true;
}

double PtyChild::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(master_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return monotonic_now();
}

bool PtyChild::read_some(double timeout_seconds)
{
    struct pollfd master {};
    master.fd = master_;
    master.events = POLLIN;
    // Rounds up to whole milliseconds, so that 0.0005 s becomes 1 ms and not a poll that returns
    // at once.
    const int ready = ::poll(&master, 1, static_cast<int>(std::max(0.0, timeout_seconds) * 1000.0 + 0.999));
    if (ready <= 0) {
        return false;
    }
    char buffer[4096];
    const ssize_t count = ::read(master_, buffer, sizeof buffer);
    const double now = monotonic_now();
    if (count <= 0) {
        // EIO: the program closed its side of the terminal.
        reap(false);
        return false;
    }
    output_.append(buffer, static_cast<std::size_t>(count));
    reads_.emplace_back(output_.size(), now);
    return true;
}

std::optional<std::size_t> PtyChild::wait_for(std::string_view text, double timeout_seconds, std::size_t from)
{
    const double give_up = monotonic_now() + timeout_seconds;
    for (;;) {
        const std::size_t at = output_.find(text, from);
        if (at != std::string::npos) {
            return at;
        }
        const double left = give_up - monotonic_now();
        if (left <= 0.0) {
            return std::nullopt;
        }
        // A false return alone may be a mere timeout. Only with the status known does it mean that
        // no more output is expected.
        if (!read_some(std::min(left, 0.05)) && status_) {
            return output_.find(text, from) == std::string::npos ? std::nullopt
                                                                 : std::optional(output_.find(text, from));
        }
    }
}

void PtyChild::pump(double seconds)
{
    const double until = monotonic_now() + seconds;
    for (;;) {
        const double left = until - monotonic_now();
        if (left <= 0.0) {
            return;
        }
        if (!read_some(left) && status_) {
            return;
        }
    }
}

double PtyChild::time_of(std::size_t offset) const
{
    // Finds the first read that ends beyond the offset. With reads ending at 10 and 15, offset 9
    // belongs to the first, 10 to the second, and 15 has not been read and gives 0.0.
    const auto read = std::upper_bound(reads_.begin(), reads_.end(), offset,
                                       [](std::size_t o, const auto& entry) { return o < entry.first; });
    return read == reads_.end() ? 0.0 : read->second;
}

void PtyChild::reap(bool block)
{
    // A child can be waited for only once; afterwards its pid may belong to another process.
    if (pid_ <= 0 || status_) {
        return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, block ? 0 : WNOHANG) == pid_) {
        status_ = status;
    }
}

struct termios PtyChild::terminal_modes() const
{
    struct termios modes {};
    tcgetattr(master_, &modes);
    return modes;
}

std::optional<int> PtyChild::wait_exit(double timeout_seconds)
{
    const double give_up = monotonic_now() + timeout_seconds;
    while (!status_) {
        reap(false);
        if (status_ || monotonic_now() >= give_up) {
            break;
        }
        // Keep draining the output so the program never blocks on a full pty.
        if (!read_some(0.01)) {
            ::usleep(1000);
        }
    }
    return status_;
}

}  // namespace sound_support
