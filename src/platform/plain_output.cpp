#include "platform/plain_output.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

std::optional<std::string> write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return std::strerror(errno);
        }
        if (written == 0) {
            return std::strerror(EIO);
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> print_out(std::string_view text)
{
    return write_all(STDOUT_FILENO, text);
}

void print_error(std::string_view text)
{
    // Where standard error fails there is nowhere left to say so.
    static_cast<void>(write_all(STDERR_FILENO, text));
}

int output_columns()
{
    struct winsize window {};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) == 0 && window.ws_col > 0) {
        return window.ws_col;
    }
    return 80;
}

}  // namespace platform
