/*
 * Forks and execs pulseaudio and small helper commands for the tests, and ties them together
 * through the process environment. The constructor makes the runtime directory and points the
 * client variables into it, so the address is fixed before start() launches a server there.
 * start() then polls with pactl, which finds the server through those same variables. pid_ is the
 * state the methods share: above zero it names a child not yet given up, and -1 makes the
 * signalling methods do nothing.
 */
#include "sound_server.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sound_support {

namespace {

// Starts a command with its errors thrown away and its standard output to
// `output_fd` (/dev/null where it is -1): its process, or -1.
pid_t start_with_output_to(std::vector<std::string>& words, int output_fd)
{
    std::vector<char*> argv;
    // The pointers lead into the caller's strings, so words must stay unchanged until the fork,
    // which gives the child its own copy.
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(output_fd >= 0 ? output_fd : null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        execvp(argv[0], argv.data());
        // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, and 127 makes the caller see a failed command.
        _exit(127);
    }
    return child;
}

// The exit status of a process started above, or -1.
int exit_status(pid_t child)
{
    int status = 0;
    if (child <= 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace

bool run_quietly(std::vector<std::string> words)
{
    return exit_status(start_with_output_to(words, -1)) == 0;
}

std::optional<std::string> output_of(std::vector<std::string> words)
{
    int ends[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the command; the copy dup2 puts on standard output
    // lacks the flag and stays open.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const pid_t child = start_with_output_to(words, ends[1]);
    // While this process held a write end, read would never report end of file and the loop below
    // would hang.
    close(ends[1]);
    std::string output;
    char chunk[512];
    ssize_t got = 0;
    // The pipe is drained before the child is waited for, since a command that fills the pipe
    // blocks until someone reads.
    while (child > 0 && (got = read(ends[0], chunk, sizeof chunk)) != 0) {
        if (got > 0) {
            output.append(chunk, static_cast<std::size_t>(got));
        } else if (errno != EINTR) {
            break;
        }
    }
    close(ends[0]);
    if (exit_status(child) != 0) {
        return std::nullopt;
    }
    return output;
}

SoundServer::SoundServer()
{
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "rt-pulse.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    runtime_ = pattern;
    setenv("PULSE_SERVER", ("unix:" + runtime_ + "/native").c_str(), 1);
    // Keep the clients off any user configuration and cookie.
    setenv("PULSE_CLIENTCONFIG", "/dev/null", 1);
    setenv("PULSE_COOKIE", (runtime_ + "/cookie").c_str(), 1);
    // The program plays to a PipeWire daemon directly where one answers; a
    // desktop's own must not take the tone from this server.
    setenv("PIPEWIRE_REMOTE", (runtime_ + "/no-pipewire").c_str(), 1);
}

SoundServer::~SoundServer()
{
    if (pid_ > 0) {
        // A stopped process does not act on SIGTERM until it is continued. It then gets about 5 s
        // (50 waits of 100 ms) to leave.
        thaw();
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill();
    }
    std::error_code ignored;
    std::filesystem::remove_all(runtime_, ignored);
}

bool SoundServer::start(std::string& error)
{
    const std::string log = runtime_ + "/server.log";
    const std::string sink = "module-null-sink sink_name=rt_sink rate=48000 channels=1";
    const std::string socket = "module-native-protocol-unix socket=" + runtime_ + "/native auth-anonymous=1";
    pid_ = fork();
    if (pid_ < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that dies takes its server along
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        setenv("HOME", runtime_.c_str(), 1);
        // Truncated at each start, so a failure message quotes this run's log only.
        const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log_fd, STDOUT_FILENO);
        dup2(log_fd, STDERR_FILENO);
        // Root gets a warning from pulseaudio but is allowed with --system=no.
        execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
               "--disallow-exit", "--log-target=stderr", "-L", sink.c_str(), "-L", socket.c_str(), nullptr);
        _exit(127);
    }
    // Up to 100 tries, 100 ms apart: about 10 s plus the time pactl takes. A server that exits
    // early ends the wait at once.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        if (run_quietly({"pactl", "info"})) {
            run_quietly({"pactl", "set-default-sink", "rt_sink"});
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::ifstream text(log);
    error = "the sound server did not start; its log: " +
            std::string(std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>());
    return false;
}

void SoundServer::freeze() const
{
    // The guard matters: kill() with pid -1 would signal every process this one may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGSTOP);
    }
}

void SoundServer::thaw() const
{
    if (pid_ > 0) {
        ::kill(pid_, SIGCONT);
    }
}

bool SoundServer::pactl(std::vector<std::string> arguments) const
{
    arguments.insert(arguments.begin(), "pactl");
    return pid_ > 0 && run_quietly(std::move(arguments));
}

void SoundServer::kill()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        // runtime_ and the variables are kept, so start() can bring up a new server on the same
        // socket.
        pid_ = -1;
    }
}

}  // namespace sound_support
