/*
 * Starts a program on a pseudo-terminal and plays the terminal for it: output is kept raw with the
 * time of each read and fed to libvterm, whose screen the cell and cursor queries look at. There
 * is no thread behind it, so output moves only while a method such as pump() or wait_for() calls
 * read_available(), which drains the master, passes the bytes through take_output() and then sends
 * the replies queued in to_program_. Writing can itself read, which is why replies are queued and
 * not sent from the emulator's callbacks. reap() records in status_ how the program ended.
 */
#include "support/pty_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/monotonic_seconds.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace rt_test {
namespace {

using test_support::monotonic_now;

using Clock = std::chrono::steady_clock;

Clock::time_point after(Seconds duration)
{
    // Seconds counts in floating point, so the sum would not convert to the clock's own time point
    // without the cast.
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
}

int poll_milliseconds(Seconds timeout)
{
    // Rounds up, so that 0.0004 s waits 1 ms and does not become a busy loop of zero waits.
    // Negative time becomes 0, since poll takes a negative timeout as endless.
    return static_cast<int>(std::ceil(std::max(0.0, timeout.count()) * 1000.0));
}

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The modes a fresh pty gets from the kernel, so that the program starts on a
// terminal in its ordinary cooked state and the test knows that state exactly.
struct termios fresh_pty_modes()
{
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        fail("openpty");
    }
    struct termios modes {};
    const int result = tcgetattr(slave, &modes);
    // Only the modes are wanted; forkpty makes a pair of its own for the program.
    close(slave);
    close(master);
    if (result != 0) {
        fail("tcgetattr");
    }
    return modes;
}

// This process's environment with the options' entries, TERM naming the
// terminal emulated here unless the options name another, whatever terminal
// (or none) the tests themselves run on.
std::vector<std::string> build_environment(std::vector<std::pair<std::string, std::string>> extra,
                                           const std::vector<std::string>& removed)
{
    if (std::none_of(extra.begin(), extra.end(),
                     [](const auto& variable) { return variable.first == "TERM"; })) {
        // Added to the options' entries and not to the result, so that the loop below drops an
        // inherited TERM in its favour.
        extra.emplace_back("TERM", "xterm-256color");
    }
#ifdef PROGRAM_LSAN_OPTIONS
    if (std::none_of(extra.begin(), extra.end(),
                     [](const auto& variable) { return variable.first == "LSAN_OPTIONS"; })) {
        extra.emplace_back("LSAN_OPTIONS", PROGRAM_LSAN_OPTIONS);
    }
#endif
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // An entry without '=' counts as a name in full, since substr cuts a length of npos to the
        // end.
        const std::string_view name = text.substr(0, text.find('='));
        const bool replaced = std::any_of(extra.begin(), extra.end(),
                                          [&](const auto& variable) { return variable.first == name; });
        // Removal applies to inherited variables alone: a name that is both removed and set by the
        // options is still set.
        if (!replaced && std::find(removed.begin(), removed.end(), name) == removed.end()) {
            entries.emplace_back(text);
        }
    }
    for (const auto& [name, value] : extra) {
        entries.push_back(name + '=' + value);
    }
    return entries;
}

// The result points into the given strings, which must neither change nor go away while it is
// used. The closing null is what execve needs to find the end.
std::vector<char*> pointers_to(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Six bits go into each continuation byte and the rest into the lead byte. U+2588 takes the
// three-byte branch: 0xE0 | 2, 0x80 | 0x16 and 0x80 | 0x08 give E2 96 88.
void append_utf8(std::string& out, std::uint32_t code_point)
{
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

int palette_index(const VTermColor& color, bool foreground)
{
    // Asked first, because libvterm marks a default colour with a flag beside its indexed or RGB
    // type, and the later tests would accept it.
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&color) : VTERM_COLOR_IS_DEFAULT_BG(&color)) {
        return default_color;
    }
    if (VTERM_COLOR_IS_INDEXED(&color)) {
        return color.indexed.idx;
    }
    return rgb_color;
}

// Packs the colour as 0xRRGGBB, so red 255, green 128, blue 0 gives 0xFF8000. An indexed colour
// gives -1, which no packed value can equal.
long rgb_of(const VTermColor& color)
{
    if (!VTERM_COLOR_IS_RGB(&color)) {
        return -1;
    }
    return (static_cast<long>(color.rgb.red) << 16) | (static_cast<long>(color.rgb.green) << 8) |
           color.rgb.blue;
}

}  // namespace

std::vector<std::string> program_environment(const PtyTerminal::Options& options)
{
    // The environment is passed by value, so the defaults added to it do not show in the caller's
    // options.
    return build_environment(options.environment, options.unset_environment);
}

// libvterm calls these from inside vterm_input_write and the other calls made on it, on the
// caller's thread, with the PtyTerminal as user pointer.
struct EmulatorCallbacks {
    static void output(const char* bytes, std::size_t length, void* user)
    {
        // Queued only: writing here could read more output and enter the emulator again in the
        // middle of its input.
        static_cast<PtyTerminal*>(user)->to_program_.append(bytes, length);
    }

    // Records the two properties the tests can ask about and accepts the others without keeping
    // them.
    static int settermprop(VTermProp property, VTermValue* value, void* user)
    {
        if (property == VTERM_PROP_CURSORVISIBLE) {
            static_cast<PtyTerminal*>(user)->cursor_visible_ = value->boolean != 0;
        }
        if (property == VTERM_PROP_REVERSE) {
            static_cast<PtyTerminal*>(user)->screen_reversed_ = value->boolean != 0;
        }
        return 1;
    }

    static int bell(void* user)
    {
        ++static_cast<PtyTerminal*>(user)->bells_;
        return 1;
    }

    // Counts the lines and drops their cells. With no sb_popline callback, they do not come back
    // when the screen grows.
    static int scrolled_off(int /*columns*/, const VTermScreenCell* /*cells*/, void* user)
    {
        ++static_cast<PtyTerminal*>(user)->scrolled_off_;
        return 1;
    }

    // Static because libvterm keeps a pointer to the table. Designated initialisers have to follow
    // the order of the structure's members.
    static constexpr VTermScreenCallbacks screen = {
        .damage = nullptr,
        .moverect = nullptr,
        .movecursor = nullptr,
        .settermprop = settermprop,
        .bell = bell,
        .resize = nullptr,
        .sb_pushline = scrolled_off,
        .sb_popline = nullptr,
    };
};

// Throws if the terminal or the process cannot be made. libvterm is given `this` as user pointer,
// so the object has to stay at its address.
PtyTerminal::PtyTerminal(Options options) : rows_(options.rows), columns_(options.columns)
{
    initial_modes_ = fresh_pty_modes();

    // Everything the child needs is built before the fork: after it only
    // async-signal-safe calls are made.
    std::vector<std::string> argument_strings{options.program};
    argument_strings.insert(argument_strings.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> environment_strings = program_environment(options);
    const std::vector<char*> argv = pointers_to(argument_strings);
    const std::vector<char*> envp = pointers_to(environment_strings);

    struct winsize window {};
    window.ws_row = static_cast<unsigned short>(rows_);
    window.ws_col = static_cast<unsigned short>(columns_);
    const int niceness = options.niceness;
    // Taken before the fork, so times measured from it include starting the process.
    launched_at_ = monotonic_now();
    // The child gets the terminal as its standard streams and controlling terminal, with modes and
    // size already in place when the program first asks for them.
    pid_ = forkpty(&master_fd_, nullptr, &initial_modes_, &window);
    if (pid_ < 0) {
        fail("forkpty");
    }
    if (pid_ == 0) {
        // A signal mask survives execve; without this the program would start with whatever
        // signals the tests have blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The niceness is relative to the one inherited: 5 on top of 0 gives 5. Failure ends the
        // child with 126, a failed execve with 127, so the wait status tells them apart.
        if (niceness != 0 && setpriority(PRIO_PROCESS, 0, getpriority(PRIO_PROCESS, 0) + niceness) != 0) {
            _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve failed. _exit skips the exit handlers and buffered output copied
        // from the parent.
        _exit(127);
    }
    // Other terminals this process starts later must not hold this one open,
    // or closing it would not hang it up.
    fcntl(master_fd_, F_SETFD, FD_CLOEXEC);
    // read_available() reads until EAGAIN and write_all() turns to reading on EAGAIN; on a
    // blocking descriptor both could hang.
    fcntl(master_fd_, F_SETFL, fcntl(master_fd_, F_GETFL) | O_NONBLOCK);

    vterm_ = vterm_new(rows_, columns_);
    vterm_set_utf8(vterm_, 1);
    vterm_output_set_callback(vterm_, EmulatorCallbacks::output, this);
    screen_ = vterm_obtain_screen(vterm_);
    vterm_screen_set_callbacks(screen_, &EmulatorCallbacks::screen, this);
    // The hard reset comes after the callbacks are set, so the properties it initialises, such as
    // cursor visibility, reach them.
    vterm_screen_reset(screen_, 1);
}

PtyTerminal::~PtyTerminal()
{
    if (pid_ > 0 && !status_) {
        // A program ended by SIGTERM closes its audio stream as it would for a user.
        ::kill(pid_, SIGTERM);
        ::kill(pid_, SIGCONT);
        // SIGCONT lets a stopped program act on its SIGTERM. The wait keeps reading, so output
        // written on the way out does not block the program.
        if (!wait_exit(std::chrono::seconds(2))) {
            ::kill(pid_, SIGKILL);
            // SIGKILL cannot be caught, so this wait is for the kernel alone; it also leaves no
            // zombie behind.
            waitpid(pid_, nullptr, 0);
        }
    }
    // hang_up() may have closed it already, leaving -1.
    if (master_fd_ >= 0) {
        close(master_fd_);
    }
    if (vterm_ != nullptr) {
        vterm_free(vterm_);
    }
}

void PtyTerminal::answer(std::string query, std::string reply)
{
    answers_.push_back({std::move(query), std::move(reply), 0});
}

double PtyTerminal::send(std::string_view bytes)
{
    write_all(bytes);
    // The moment the terminal had accepted the bytes, which may be before the program reads them.
    return monotonic_now();
}

// Goes on until all bytes are written or the program has gone. The ten seconds run from the call,
// but are checked only when the terminal takes no more.
void PtyTerminal::write_all(std::string_view bytes)
{
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (!bytes.empty() && master_fd_ >= 0) {
        const ssize_t written = ::write(master_fd_, bytes.data(), bytes.size());
        if (written > 0) {
            // A write may take just part of the bytes when the terminal's buffer is nearly full.
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno != EAGAIN) {
            return;  // the program has gone; what it would have read is lost
        }
        if (Clock::now() > give_up) {
            throw std::runtime_error("the program does not read its input");
        }
        // The program reads slowly: keep taking its output meanwhile, so that
        // neither side waits for the other.
        struct pollfd master {};
        master.fd = master_fd_;
        master.events = POLLOUT;
        // Waits up to 5 ms for room, and reads output only if none came.
        if (poll(&master, 1, 5) <= 0) {
            read_available(Seconds(0));
        }
    }
}

// Waits up to the timeout for the first bytes, then takes what is there without waiting further.
// Returns whether anything was read.
bool PtyTerminal::read_available(Seconds timeout)
{
    if (master_fd_ < 0 || output_ended_) {
        // Sleeps the timeout out, because the waiting methods call this in loops that would
        // otherwise spin once the output has ended.
        std::this_thread::sleep_for(timeout);
        return false;
    }
    struct pollfd master {};
    master.fd = master_fd_;
    master.events = POLLIN;
    if (poll(&master, 1, poll_milliseconds(timeout)) <= 0) {
        return false;
    }
    bool got = false;
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(master_fd_, buffer, sizeof buffer);
        if (count > 0) {
            // Taken before the emulator works on the bytes, so its processing time does not count.
            const double read_at = monotonic_now();
            got = true;
            take_output(buffer, static_cast<std::size_t>(count));
            // Stores the end offset of the read: reads of 100 and 50 bytes give entries at 100 and
            // 150. time_of() needs these in rising order.
            reads_.emplace_back(raw_.size(), read_at);
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count == 0 || errno != EAGAIN) {
            output_ended_ = true;  // EIO: no process has the terminal open any more
        }
        // Sent once the output is drained, so replies to several queries go out together.
        send_replies();
        return got;
    }
}

// Appends the output to raw_ and feeds it to the emulator in pieces, cut after each query that has
// a canned reply. Queries are searched in raw_ and not in the new bytes alone, so one split over
// two reads is found.
void PtyTerminal::take_output(const char* bytes, std::size_t length)
{
    const std::size_t start = raw_.size();
    raw_.append(bytes, length);

    // Where in this output a reply is due: right after each query.
    std::vector<std::pair<std::size_t, const std::string*>> cuts;
    for (Answer& answer : answers_) {
        for (std::size_t at = raw_.find(answer.query, answer.searched_to); at != std::string::npos;
             at = raw_.find(answer.query, at + 1)) {
            cuts.emplace_back(at + answer.query.size(), &answer.reply);
            answer.searched_to = at + answer.query.size();
        }
        // The next search starts where a query could still be incomplete. With 100 bytes and a
        // query of 4, that is offset 97: a match there ends at 101 and so needs a new byte. The
        // maximum keeps an answered query from being found again, and the condition keeps the
        // unsigned subtraction from wrapping.
        if (raw_.size() + 1 > answer.query.size()) {
            answer.searched_to = std::max(answer.searched_to, raw_.size() + 1 - answer.query.size());
        }
    }
    // Matches were collected query by query; feeding needs them in the order of the output.
    std::sort(cuts.begin(), cuts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    // The emulator's own replies and the canned ones queue up in the order a
    // terminal would send them.
    std::size_t fed = start;
    // With old output ending at 100, a query ending at 110 and new output up to 130, bytes 100 to
    // 110 are fed, the canned reply is queued, and 110 to 130 follow. Replies the emulator makes
    // to the first piece thus come before the canned one.
    for (const auto& [end, reply] : cuts) {
        vterm_input_write(vterm_, raw_.data() + fed, end - fed);
        fed = end;
        to_program_ += *reply;
    }
    vterm_input_write(vterm_, raw_.data() + fed, raw_.size() - fed);
}

void PtyTerminal::send_replies()
{
    // Replies written while earlier ones wait for room stay queued behind them.
    if (sending_replies_) {
        return;
    }
    sending_replies_ = true;
    // Loops because write_all() may read output that queues further replies.
    while (!to_program_.empty()) {
        // Taken out of the queue first: write_all() works on a view of these bytes, while new
        // replies are appended to to_program_.
        const std::string replies = std::move(to_program_);
        to_program_.clear();
        write_all(replies);
    }
    sending_replies_ = false;
}

void PtyTerminal::pump(Seconds duration)
{
    const auto end = after(duration);
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        // Waits in slices of at most 20 ms. The remainder is rounded up, so a last fraction does
        // not turn into a zero wait.
        read_available(std::min(Milliseconds(20), std::chrono::ceil<Milliseconds>(end - now)));
    }
}

// Tests the condition before the clock, so a zero timeout still gets one test and output from the
// last read is still looked at.
bool PtyTerminal::wait_until(const std::function<bool()>& done, Seconds timeout)
{
    const auto end = after(timeout);
    while (!done()) {
        const auto now = Clock::now();
        if (now >= end) {
            return false;
        }
        read_available(std::min(Milliseconds(20), std::chrono::ceil<Milliseconds>(end - now)));
    }
    return true;
}

std::optional<std::size_t> PtyTerminal::wait_for(std::string_view text, Seconds timeout, std::size_t from)
{
    std::size_t at = std::string::npos;
    // Searches again from `from` after each read, so text that was already there or arrives in
    // pieces is found. The offset suits time_of().
    wait_until([&] { return (at = raw_.find(text, from)) != std::string::npos; }, timeout);
    return at == std::string::npos ? std::nullopt : std::optional(at);
}

// Finds the first read that ends beyond the offset. With ends at 100 and 150, offset 99 belongs to
// the first read and 100 to the second; 150 has not been read and gives 0.0.
double PtyTerminal::time_of(std::size_t offset) const
{
    const auto read = std::upper_bound(reads_.begin(), reads_.end(), offset,
                                       [](std::size_t o, const auto& entry) { return o < entry.first; });
    return read == reads_.end() ? 0.0 : read->second;
}

Cell PtyTerminal::cell(int row, int column) const
{
    VTermScreenCell screen_cell{};
    // Rows and columns count from 1 here and from 0 in libvterm.
    vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &screen_cell);
    Cell result{"", palette_index(screen_cell.fg, true), palette_index(screen_cell.bg, false),
                rgb_of(screen_cell.fg), rgb_of(screen_cell.bg)};
    for (const std::uint32_t code_point : screen_cell.chars) {
        // Zero ends the cell's characters, a base and its combining marks; -1 marks the second
        // half of a wide character. Such a half, like an unwritten cell, has empty text.
        if (code_point == 0 || code_point == static_cast<std::uint32_t>(-1)) {
            break;
        }
        append_utf8(result.text, code_point);
    }
    return result;
}

std::string PtyTerminal::row_text(int row) const
{
    std::string text;
    for (int column = 1; column <= columns_; ++column) {
        const Cell c = cell(row, column);
        // Empty cells stand as spaces, so that text further right keeps its distance.
        text += c.text.empty() ? " " : c.text;
    }
    // For a blank row find_last_not_of gives npos, and adding 1 wraps to 0, which erases the whole
    // string.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

Position PtyTerminal::cursor() const
{
    VTermPos position{};
    vterm_state_get_cursorpos(vterm_obtain_state(vterm_), &position);
    return {position.row + 1, position.col + 1};
}

// Looks at the two colours alone; bold, reverse and other attributes do not count.
bool PtyTerminal::pen_is_default() const
{
    VTermState* state = vterm_obtain_state(vterm_);
    VTermValue foreground{};
    VTermValue background{};
    vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &foreground);
    vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &background);
    return VTERM_COLOR_IS_DEFAULT_FG(&foreground.color) && VTERM_COLOR_IS_DEFAULT_BG(&background.color);
}

bool PtyTerminal::raw_contains(std::string_view text, std::size_t from) const
{
    // The bound comes first because substr throws for an offset beyond the end.
    return from <= raw_.size() && std::string_view(raw_).substr(from).find(text) != std::string_view::npos;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The text must not be empty, as
// the search advances by its length.
std::size_t PtyTerminal::count_in_raw(std::string_view text, std::size_t from) const
{
    std::size_t count = 0;
    for (std::size_t at = raw_.find(text, from); at != std::string::npos;
         at = raw_.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

void PtyTerminal::resize(int rows, int columns)
{
    struct winsize window {};
    window.ws_row = static_cast<unsigned short>(rows);
    window.ws_col = static_cast<unsigned short>(columns);
    // The kernel's size changes first, so a program that asks on the signal gets the new one.
    if (ioctl(master_fd_, TIOCSWINSZ, &window) != 0) {
        fail("TIOCSWINSZ");
    }
    rows_ = rows;
    columns_ = columns;
    // libvterm fills the area a window grows by with the current pen, so a
    // program that forgot to repaint it would still look painted. Terminals
    // commonly use the default colours there; so does this one, the pen and
    // cursor being saved around the change (DECSC, DECRC).
    constexpr std::string_view save_and_reset_pen = "\x1b\x37\x1b[0m";  // ESC 7, SGR 0
    constexpr std::string_view restore_pen = "\x1b\x38";                // ESC 8
    vterm_input_write(vterm_, save_and_reset_pen.data(), save_and_reset_pen.size());
    vterm_set_size(vterm_, rows, columns);
    vterm_input_write(vterm_, restore_pen.data(), restore_pen.size());
    const Position at = cursor();
    // The restored cursor may lie outside a smaller screen. From row 25, column 80, a change to 20
    // by 60 moves it to 20;60; a coordinate that still fits is kept.
    if (at.row > rows || at.column > columns) {
        const std::string move = "\x1b[" + std::to_string(std::min(at.row, rows)) + ';' +
                                 std::to_string(std::min(at.column, columns)) + 'H';
        vterm_input_write(vterm_, move.data(), move.size());
    }
    // The kernel signals the terminal's foreground group already; the program
    // gets one of its own in case it has left that group.
    kill(SIGWINCH);
}

void PtyTerminal::reap(int options)
{
    // Once the end is recorded the process number may belong to another process, so it is not
    // waited for again.
    if (status_ || pid_ <= 0) {
        return;
    }
    int status = 0;
    const pid_t result = wait4(pid_, &status, options | WUNTRACED, &usage_);
    // 0 means no change under WNOHANG and -1 an error; neither alters what is known.
    if (result != pid_) {
        return;
    }
    // WUNTRACED reports stops as well. A stop is not an end, so status_ stays empty and the
    // program still counts as running.
    if (WIFSTOPPED(status)) {
        stopped_ = true;
    } else {
        status_ = status;
    }
}

std::optional<int> PtyTerminal::wait_exit(Seconds timeout)
{
    const auto end = after(timeout);
    // Reads between the checks, since a program blocked on a full terminal would not get to its
    // end.
    for (reap(WNOHANG); !status_ && Clock::now() < end; reap(WNOHANG)) {
        read_available(Milliseconds(10));
    }
    // Drains until 100 ms pass without output. On a timeout this is skipped and the result is
    // nullopt.
    if (status_) {
        // What the program wrote last may still be on its way.
        while (read_available(Milliseconds(100))) {
        }
    }
    return status_;
}

bool PtyTerminal::wait_stopped(Seconds timeout)
{
    // An earlier stop does not count. The wait also ends, returning false, if the program exits.
    stopped_ = false;
    const auto end = after(timeout);
    for (reap(WNOHANG); !stopped_ && !status_ && Clock::now() < end; reap(WNOHANG)) {
        read_available(Milliseconds(10));
    }
    return stopped_;
}

bool PtyTerminal::running()
{
    // Collects a pending exit first, so the answer does not rest on an old status.
    reap(WNOHANG);
    return !status_;
}

void PtyTerminal::kill(int signal_number) const
{
    // After the program has been reaped its number may be reused, and the signal would reach a
    // stranger.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, signal_number);
    }
}

// Closing the master makes the kernel hang up the program's terminal. With the descriptor at -1
// and the output marked as ended, later reads and writes do nothing, and output not yet read is
// lost.
void PtyTerminal::hang_up()
{
    if (master_fd_ >= 0) {
        close(master_fd_);
        master_fd_ = -1;
    }
    output_ended_ = true;
}

struct termios PtyTerminal::slave_modes() const
{
    struct termios modes {};
    // On Linux the master reports the modes of the program's side, so no second descriptor has to
    // be held open.
    if (tcgetattr(master_fd_, &modes) != 0) {
        fail("tcgetattr on the pty");
    }
    return modes;
}

void PtyTerminal::set_slave_modes(const struct termios& modes) const
{
    // TCSANOW applies the modes at once, without waiting for pending output.
    if (tcsetattr(master_fd_, TCSANOW, &modes) != 0) {
        fail("tcsetattr on the pty");
    }
}

}  // namespace rt_test
