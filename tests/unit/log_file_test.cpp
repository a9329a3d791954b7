// The results log on a real file system: what is there is never lost or
// damaged, rows stay whole, and a log that cannot be kept is refused.
#include "platform/system/log_file.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/file.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "trial_log.hpp"

namespace {

namespace fs = std::filesystem;

const std::string header(log_header());
// The format the program keeps its log in.
const platform::LogFormat trial_log_format{log_header(), classify_log_start};

std::string row(int writer, int number)
{
    LoggedTrial trial;
    trial.when = "2026-12-22T09:41:07+01:00";
    trial.shown = std::to_string(writer);
    trial.microseconds = number;
    trial.stimulus = "tone";
    trial.wait_seconds = writer;
    trial.key = 32;
    return log_row(trial);
}

std::string contents(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Runs `body` in a child process and returns its exit status.
template <typename Body>
int in_child(Body body)
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class LogFile : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "rt-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        path_ = directory_ / "results.csv";
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::permissions(directory_, fs::perms::owner_all, ignored);
        fs::remove_all(directory_, ignored);
    }

    fs::path directory_;
    fs::path path_;
};

TEST_F(LogFile, NewFileGetsTheHeaderModeAndWholeRows)
{
    const mode_t old_mask = umask(022);
    const auto problem = platform::open_log(path_, trial_log_format);
    umask(old_mask);
    ASSERT_FALSE(problem) << *problem;
    EXPECT_FALSE(platform::append_to_log(row(1, 1)));
    EXPECT_FALSE(platform::append_to_log(row(1, 2)));
    EXPECT_EQ(contents(path_), header + row(1, 1) + row(1, 2));
    struct stat status {};
    ASSERT_EQ(stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644U);
}

TEST_F(LogFile, ExistingLogsAreAppendedToNeverRewritten)
{
    struct Case {
        const char* name;
        std::string before;
        std::string after_one_row;
    };
    const Case cases[] = {
        {"empty file gets the header", "", header + row(2, 1)},
        {"our log grows", header + row(1, 1), header + row(1, 1) + row(2, 1)},
        {"blank first line is kept, no header added", "\r\n" + row(1, 1), "\r\n" + row(1, 1) + row(2, 1)},
        {"a row cut short stays on a line of its own", header + "2026-12-22T09:4",
         header + "2026-12-22T09:4\r\n" + row(2, 1)},
        {"header without a line end", header.substr(0, header.size() - 2),
         header.substr(0, header.size() - 2) + "\r\n" + row(2, 1)},
        {"a spreadsheet's byte-order mark before the header", "\xEF\xBB\xBF" + header + row(1, 1),
         "\xEF\xBB\xBF" + header + row(1, 1) + row(2, 1)},
        {"a byte-order mark and nothing else", "\xEF\xBB\xBF", "\xEF\xBB\xBF" + header + row(2, 1)},
    };
    for (const Case& c : cases) {
        write_file(path_, c.before);
        const auto problem = platform::open_log(path_, trial_log_format);
        ASSERT_FALSE(problem) << c.name << ": " << *problem;
        EXPECT_FALSE(platform::append_to_log(row(2, 1))) << c.name;
        EXPECT_EQ(contents(path_), c.after_one_row) << c.name;
    }
}

TEST_F(LogFile, RefusesWhatItCannotKeepAndLeavesItAlone)
{
    const std::string foreign = "name,score\nann,3\n";
    write_file(path_, foreign);
    const auto not_ours = platform::open_log(path_, trial_log_format);
    ASSERT_TRUE(not_ours);
    EXPECT_NE(not_ours->find("first line is not the header"), std::string::npos) << *not_ours;
    EXPECT_EQ(contents(path_), foreign);

    const auto directory = platform::open_log(directory_, trial_log_format);
    ASSERT_TRUE(directory);
    EXPECT_EQ(*directory, "Is a directory");

    const auto missing_directory = platform::open_log(directory_ / "no" / "such.csv", trial_log_format);
    ASSERT_TRUE(missing_directory);
    EXPECT_EQ(*missing_directory, "No such file or directory");

    const fs::path fifo = directory_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto not_regular = platform::open_log(fifo, trial_log_format);
    ASSERT_TRUE(not_regular);
    EXPECT_EQ(*not_regular, "not a regular file");
}

TEST_F(LogFile, ReadOnlyDirectoryIsRefused)
{
    const fs::path locked = directory_ / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    fs::permissions(directory_, fs::perms::all);
    // Root may write anywhere: the attempt is made as nobody.
    const int status = in_child([&] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            return 3;
        }
        const auto problem = platform::open_log(locked / "results.csv", trial_log_format);
        return problem && *problem == "Permission denied" ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(locked / "results.csv"));
}

TEST_F(LogFile, RemovedFileIsReported)
{
    ASSERT_FALSE(platform::open_log(path_, trial_log_format));
    EXPECT_FALSE(platform::append_to_log(row(1, 1)));
    fs::remove(path_);
    const auto problem = platform::append_to_log(row(1, 2));
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, "the file has been removed");
}

TEST_F(LogFile, FullFileSystemRefusesRowsAndKeepsWhatIsWritten)
{
    // A small tmpfs in a mount namespace of this process's own, so that
    // nothing of it is seen outside and it goes when the process ends.
    if (unshare(CLONE_NEWNS) != 0) {
        GTEST_SKIP() << "needs the right to make a mount namespace (root)";
    }
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const fs::path small = directory_ / "small";
    fs::create_directory(small);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k"), 0);
    const fs::path log = small / "results.csv";

    ASSERT_FALSE(platform::open_log(log, trial_log_format));
    std::string written = header;
    std::optional<std::string> problem;
    int number = 0;
    while (!problem && number < 100'000) {
        const std::string next = row(1, ++number);
        problem = platform::append_to_log(next);
        if (!problem) {
            written += next;
        }
    }
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, "No space left on device");
    EXPECT_GT(written.size(), 8000U);
    EXPECT_EQ(contents(log), written);
    EXPECT_TRUE(platform::append_to_log(row(1, 0)));
    EXPECT_EQ(contents(log), written);
    umount2(small.c_str(), MNT_DETACH);
}

TEST_F(LogFile, TwoWritersAtOnceNeverMixWithinARow)
{
    constexpr int rows_each = 3000;
    std::vector<pid_t> writers;
    for (int writer = 1; writer <= 2; ++writer) {
        const pid_t child = fork();
        if (child == 0) {
            if (platform::open_log(path_, trial_log_format)) {
                _exit(1);
            }
            for (int number = 1; number <= rows_each; ++number) {
                if (platform::append_to_log(row(writer, number))) {
                    _exit(2);
                }
            }
            _exit(0);
        }
        writers.push_back(child);
    }
    for (const pid_t child : writers) {
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::istringstream lines(contents(path_));
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line + "\n", header);
    int next[3] = {0, 1, 1};
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        const int writer = line[35] - '0';
        ASSERT_TRUE(writer == 1 || writer == 2) << line;
        ASSERT_EQ(line + "\n", row(writer, next[writer]));
        ++next[writer];
    }
    EXPECT_EQ(count, 2 * rows_each);
}

// Started with standard error closed, the log must not take descriptor 2,
// which the terminal session later points at /dev/null.
TEST_F(LogFile, NeverTakesAStandardDescriptor)
{
    const int status = in_child([&] {
        close(STDERR_FILENO);
        if (platform::open_log(path_, trial_log_format) || platform::append_to_log(row(1, 1))) {
            return 1;
        }
        struct stat standard_error {};
        return fstat(STDERR_FILENO, &standard_error) == 0 ? 2 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(contents(path_), header + row(1, 1));
}

// Past the process's file size limit a row is refused whole and the program
// lives on; rows before it stay, and a new log refused for want of room for
// its header leaves no file behind. tmpfs, unlike ext4, raises the limit's
// signal already for the space reserved before the write, so the same runs
// on a tmpfs of the test's own too.
TEST_F(LogFile, FileSizeLimitRefusesTheRowWithoutEndingTheProgram)
{
    constexpr int no_tmpfs = 77;
    for (const bool on_tmpfs : {false, true}) {
        const int status = in_child([&] {
            fs::path directory = directory_;
            if (on_tmpfs) {
                directory /= "tmpfs";
                fs::create_directory(directory);
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=1m") != 0) {
                    return no_tmpfs;
                }
            }
            const fs::path log = directory / "results.csv";
            if (platform::open_log(log, trial_log_format) || platform::append_to_log(row(1, 1))) {
                return 1;
            }
            const auto limit = static_cast<rlim_t>(fs::file_size(log) + row(1, 2).size() / 2);
            const struct rlimit small {
                limit, limit
            };
            setrlimit(RLIMIT_FSIZE, &small);
            const auto problem = platform::append_to_log(row(1, 2));
            if (!problem || *problem != std::strerror(EFBIG) || contents(log) != header + row(1, 1)) {
                return 2;
            }
            const struct rlimit tiny {
                8, 8
            };
            setrlimit(RLIMIT_FSIZE, &tiny);
            const fs::path fresh = directory / "fresh.csv";
            const auto refused = platform::open_log(fresh, trial_log_format);
            return refused && *refused == std::strerror(EFBIG) && !fs::exists(fresh) ? 0 : 3;
        });
        if (status == no_tmpfs) {
            GTEST_SKIP() << "no tmpfs of the test's own: a mount namespace needs root (CAP_SYS_ADMIN)";
        }
        EXPECT_EQ(status, 0) << (on_tmpfs ? "on a tmpfs" : "in the temporary directory")
                             << " (128 + 25: killed by SIGXFSZ)";
    }
}

// Between two rows of this program the file changes under it: emptied (`: >
// log`, logrotate's copytruncate) it gets its header again, so that it can
// be read and logged to again; left inside a line, the next row starts on a
// line of its own; rows of others are appended after.
TEST_F(LogFile, ChangedBetweenTwoRowsItStaysALog)
{
    struct Case {
        const char* name;
        std::string meanwhile;
        std::string after;
    };
    const Case cases[] = {
        {"emptied", "", header + row(1, 2)},
        {"cut inside a line", header + "2026-12-22T09:4", header + "2026-12-22T09:4\r\n" + row(1, 2)},
        {"another program's row", header + row(1, 1) + row(2, 1), header + row(1, 1) + row(2, 1) + row(1, 2)},
    };
    for (const Case& c : cases) {
        fs::remove(path_);
        ASSERT_FALSE(platform::open_log(path_, trial_log_format)) << c.name;
        ASSERT_FALSE(platform::append_to_log(row(1, 1))) << c.name;
        write_file(path_, c.meanwhile);  // the same file, truncated and written
        EXPECT_FALSE(platform::append_to_log(row(1, 2))) << c.name;
        EXPECT_EQ(contents(path_), c.after) << c.name;
        EXPECT_EQ(classify_log_start(contents(path_)), LogStart::ours) << c.name;
    }
}

// A lock held by another program (as `flock results.csv command` holds it)
// holds the start for two seconds at most, then the log is refused; a row
// waits for it half a second at most and then goes out without it.
TEST_F(LogFile, ALockHeldElsewhereIsWaitedForABoundedTime)
{
    ASSERT_FALSE(platform::open_log(path_, trial_log_format));
    int locked[2];
    int release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(release[1]);
        const int fd = open(path_.c_str(), O_RDONLY);
        char byte = flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        static_cast<void>(write(locked[1], &byte, 1));
        static_cast<void>(read(release[0], &byte, 1));  // until the test closes its end
        _exit(0);
    }
    close(locked[1]);
    close(release[0]);
    char answer = 0;
    ASSERT_EQ(read(locked[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');

    using Clock = std::chrono::steady_clock;
    auto started = Clock::now();
    EXPECT_FALSE(platform::append_to_log(row(1, 1)));
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(500));
    started = Clock::now();
    const auto problem = platform::open_log(path_, trial_log_format);
    EXPECT_GE(Clock::now() - started, std::chrono::seconds(2));
    close(release[1]);
    close(locked[0]);
    waitpid(holder, nullptr, 0);
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, "locked by another program; gave up after 2 seconds");
    // The log already open is kept.
    EXPECT_FALSE(platform::append_to_log(row(1, 2)));
    EXPECT_EQ(contents(path_), header + row(1, 1) + row(1, 2));
}

// A row waits for another program's lock in the pause it was given (the
// program's own, which answers signals), not in a sleep of its own; the
// start waits in none of it.
int pauses = 0;
void counted_pause()
{
    ++pauses;
    const struct timespec pause {
        0, 10'000'000
    };
    nanosleep(&pause, nullptr);
}

TEST_F(LogFile, ARowWaitsForTheLockInThePauseItWasGiven)
{
    pauses = 0;
    ASSERT_FALSE(platform::open_log(path_, trial_log_format, counted_pause));
    EXPECT_EQ(pauses, 0);
    const int holder = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0) << "this process's own descriptor";
    EXPECT_FALSE(platform::append_to_log(row(1, 1)));
    close(holder);
    EXPECT_GE(pauses, 10) << "half a second in 10 ms pauses";
    EXPECT_EQ(contents(path_), header + row(1, 1));
}

}  // namespace
