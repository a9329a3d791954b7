// The real program under the limits a system may set: no thread to be had
// (RLIMIT_NPROC), a small stack (RLIMIT_STACK) and a stack overflowed, and
// what it leaves in /dev/shm.
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/e2e_checks.hpp"
#include "support/pty_terminal.hpp"

namespace {

using namespace rt_test;

// Whether any process runs with `user` as its real or effective uid.
bool has_processes(uid_t user)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Uid:", 0) == 0) {
                unsigned real = 0;
                unsigned effective = 0;
                if (std::sscanf(line.c_str(), "Uid: %u %u", &real, &effective) == 2 &&
                    (real == user || effective == user)) {
                    return true;
                }
                break;
            }
        }
    }
    return false;
}

// A uid with no account and no process, different for each test process,
// so that cases run at once do not share a count of processes.
uid_t unused_user()
{
    for (auto user = static_cast<uid_t>(300000 + getpid() % 100000);; ++user) {
        if (getpwuid(user) == nullptr && !has_processes(user)) {
            return user;
        }
    }
}

// A whole timed trial, then Esc: the result is shown and the terminal given
// back.
void expect_a_trial_and_a_clean_exit(PtyTerminal& t)
{
    run_trial(t);
    if (testing::Test::HasFatalFailure()) {
        const std::string& raw = t.raw();
        ADD_FAILURE() << "the program " << describe(t.wait_exit(1s)) << "; its output ends with "
                      << printable(raw.substr(raw.size() - std::min<std::size_t>(raw.size(), 80)));
        return;
    }
    EXPECT_TRUE(reported_speed(t).has_value()) << t.row_text(7);
    t.send("\x1b");
    EXPECT_EQ(describe(t.wait_exit(5s)), exited_with(0));
    expect_restored(t);
}

// ---------------------------------------------------------------------------
// With RLIMIT_NPROC at 1 the program gets no thread of its own; at 2 its
// control thread runs but the audio libraries' threads cannot start. The
// bell stands in for the tone, as where no audio output answers.

class NoThread : public testing::TestWithParam<int> {};

TEST_P(NoThread, TheBellStandsInForTheToneAndATrialIsTimed)
{
    if (getuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/prlimit", X_OK) != 0) {
        GTEST_SKIP() << "needs root, setpriv and prlimit to run the program as a user of its own";
    }
    const uid_t user = unused_user();
    Sandbox sandbox;
    PtyTerminal::Options options = as_another_user(user, user, sandbox);
    // LeakSanitizer's check at the exit needs a thread of its own, which
    // cannot be had either (ignored where the program is not sanitized).
    options.environment.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    const std::string processes = std::to_string(GetParam());
    options.arguments.insert(options.arguments.begin(),
                             {"--nproc=" + processes + ':' + processes, options.program});
    options.program = "/usr/bin/prlimit";
    PtyTerminal t(options);
    ASSERT_NO_FATAL_FAILURE(expect_a_trial_and_a_clean_exit(t));
    EXPECT_GE(t.bells(), 1);
}

INSTANTIATE_TEST_SUITE_P(Limits, NoThread, testing::Values(1, 2), [](const testing::TestParamInfo<int>& tp) {
    return std::to_string(tp.param) + "_processes";
});

// ---------------------------------------------------------------------------
// `ulimit -s` of a few kilobytes: the main thread's stack is that small, and
// glibc would give every new thread a stack as small.

class SmallStack : public testing::TestWithParam<int> {};

TEST_P(SmallStack, ATrialIsTimedAndTheTerminalIsRestored)
{
    if (access("/usr/bin/prlimit", X_OK) != 0 || access("/usr/bin/setarch", X_OK) != 0) {
        GTEST_SKIP() << "needs prlimit and setarch";
    }
    // Without address randomization: the kernel takes a random part of up
    // to 8 kB off the top of a randomized stack, and with 16 kB the dynamic
    // loader then fails now and again, before the program runs at all. With
    // the real clock: the fake one is a preloaded library whose own needs
    // are not the program's (with AddressSanitizer's runtime it hangs).
    struct utsname system {};
    uname(&system);
    const std::string bytes = std::to_string(GetParam() * 1024);
    Sandbox sandbox;
    PtyTerminal t({"/usr/bin/setarch",
                   {system.machine, "--addr-no-randomize", "/usr/bin/prlimit",
                    "--stack=" + bytes + ':' + bytes, program_under_test()},
                   environment_for(sandbox, Waits::real_clock),
                   25,
                   80});
    ASSERT_NO_FATAL_FAILURE(expect_a_trial_and_a_clean_exit(t));
}

INSTANTIATE_TEST_SUITE_P(Limits, SmallStack, testing::Values(16, 24, 32),
                         [](const testing::TestParamInfo<int>& tp) {
                             return std::to_string(tp.param) + "_kB";
                         });

// A crash on an overflowed stack still gives the terminal back: the crash
// handler has a stack of its own. The program then dies of the signal.
TEST(StackOverflow, TheTerminalIsRestoredAndTheProgramDiesOfIt)
{
    struct rlimit no_core {};
    getrlimit(RLIMIT_CORE, &no_core);
    no_core.rlim_cur = 1;  // below a page: no core file, and no core piped to a handler
    setrlimit(RLIMIT_CORE, &no_core);
    Sandbox sandbox;
    auto environment = sandbox.environment();
    environment.emplace_back("LD_PRELOAD", OVERFLOW_AT_WAIT_PRELOAD);
    PtyTerminal t({program_under_test(), {}, environment, 25, 80});
    EXPECT_EQ(describe(t.wait_exit(10s)), killed_by(SIGSEGV));
    EXPECT_TRUE(t.raw_contains(title_row.substr(4))) << "the screen was never painted";
    expect_restored(t);
}

// ---------------------------------------------------------------------------
// An ALSA configuration that defines no device at all (ALSA_CONFIG_PATH naming
// an empty or a missing file): the audio output is passed over, the bell
// stands for the tone, and the trial runs as without sound.

class AlsaWithoutDevices : public testing::TestWithParam<const char*> {};

TEST_P(AlsaWithoutDevices, TheTrialRunsWithTheBell)
{
    Session s(25, 80, Waits::shortest, {{"ALSA_CONFIG_PATH", GetParam()}});
    ASSERT_NO_FATAL_FAILURE(expect_a_trial_and_a_clean_exit(s.terminal));
}

INSTANTIATE_TEST_SUITE_P(Configurations, AlsaWithoutDevices,
                         testing::Values("/dev/null", "/nonexistent/asound.conf"),
                         [](const testing::TestParamInfo<const char*>& tp) {
                             return std::string(tp.index == 0 ? "EmptyFile" : "MissingFile");
                         });

// ---------------------------------------------------------------------------
// A run leaves nothing in /dev/shm: PortAudio's JACK probe would leave the
// JACK library's database there.

TEST(SharedMemory, ARunLeavesDevShmEmpty)
{
    if (const char* own = std::getenv("RT_PRIVATE_SHM"); own == nullptr || std::string_view(own) != "1") {
        GTEST_SKIP() << "needs a /dev/shm of its own (tests/support/with-private-shm.sh, as root)";
    }
    const std::filesystem::path shm = "/dev/shm";
    ASSERT_TRUE(std::filesystem::is_empty(shm)) << "not empty before the run";
    {
        Session s(Waits::real_clock);
        ASSERT_NO_FATAL_FAILURE(expect_a_trial_and_a_clean_exit(s.terminal));
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(shm)) {
        left.push_back(entry.path().string());
    }
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
}

}  // namespace
