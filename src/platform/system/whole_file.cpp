/*
 * Reads a regular file into a string, chunk by chunk until end of file; a failure at any step
 * discards what was read and puts the reason in `error`, which success leaves untouched.
 */
#include "platform/system/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

std::string reason(int error_number)
{
    return std::strerror(error_number);
}

}  // namespace

std::optional<std::string> read_whole_file(const std::string& path, std::string& error)
{
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the check
    // below could refuse it.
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
    // Only a hint: a file that grows, or reports size 0 as those in /proc do, is still read whole.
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
            // Taken before close(), which may change errno.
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
