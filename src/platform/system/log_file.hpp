#pragma once
// The results log on disk. Rows are only ever appended: the file is opened
// with O_APPEND and never truncated, created 0644 (less the umask) when
// missing, and each row goes out in one checked write(2), so rows of two
// programs logging to the same file never mix and rows already written stay
// whole. Space for a row is reserved before it is written, so a full file
// system refuses the row rather than cutting it short, and a row past the
// process's file size limit (ulimit -f) is refused, on any file system,
// without the signal that would end the program. Each row is appended under
// the file's lock (flock), which another program may hold for at most half a
// second before the row goes out without it (a wait that answers signals
// meanwhile, given to open_log): a file emptied meanwhile gets
// its header before the row, a file ending inside a line a line end. What
// the rows hold, and so the header, is the caller's: it is given with the
// path.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// What the first bytes of an existing log say about appending to it: nothing
// in it yet (a header is due), our header, a blank first line, or a first line
// that is not ours; a byte-order mark before it is skipped. The bytes read
// are the file's first, at most `log_start_bytes` of them.
enum class LogStart { empty, ours, blank, foreign };
inline constexpr std::size_t log_start_bytes = 256;

namespace platform {

// The format's part in keeping the file: the header a new or emptied file
// starts with, and how to read a file's first bytes.
struct LogFormat {
    std::string_view header;
    LogStart (*classify_start)(std::string_view start);
};

// What a row waits with, between tries of a lock another program holds: a
// short wait (10 ms) that answers whatever comes meanwhile, as the program's
// other waits do. Without one the row's wait answers nothing.
using LockPause = void (*)();

// Opens `path` for appending; writes the header when the file is new or
// empty. Returns what is wrong, in a few words, when the file cannot be opened
// for appending, its first line is neither our header nor blank (a
// byte-order mark before it is skipped), or another program holds its lock
// for two seconds; nothing when the log is ready. A file this call created
// is removed again when it is refused. The signals that would end the program
// by their default action are held back meanwhile; one that comes, even
// while the lock is waited for, ends the program at once, without a file
// this call created. `pause` is what append_to_log waits with.
//
// With `SignalsOnceReady::held`, a log made ready returns with those signals
// still held back, for the one who answers them next (the terminal session,
// which holds them but in its waits) to take: between the two, a signal
// would end the program with a log that it made and no run began.
enum class SignalsOnceReady { given_back, held };
std::optional<std::string> open_log(const std::string& path, LogFormat format, LockPause pause = nullptr,
                                    SignalsOnceReady once_ready = SignalsOnceReady::given_back);

// Appends one row. Returns why it was not written: a full file system, a file
// that has been removed, a failed write.
std::optional<std::string> append_to_log(std::string_view row);

}  // namespace platform
