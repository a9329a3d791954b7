/*
 * Hands a regular file to a callback in pieces of at most 65536 bytes, so memory use does not grow
 * with the file.
 */
#include "platform/system/file_pieces.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

std::optional<std::string> read_in_pieces(const std::string& path,
                                          const std::function<void(std::string_view)>& take)
{
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the type check
    // below.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return std::strerror(errno);
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return "not a regular file";
    }
    // On the heap: the program runs with stacks as small as 16 kB.
    std::vector<char> buffer(std::size_t{1} << 16U);
    for (;;) {
        const ssize_t count = read(fd, buffer.data(), buffer.size());
        if (count == 0) {
            break;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved first because close() may change errno.
            const int error_number = errno;
            close(fd);
            return std::strerror(error_number);
        }
        // The next read overwrites this buffer, so `take` must copy what it keeps; a later read
        // error does not undo pieces already taken.
        take({buffer.data(), static_cast<std::size_t>(count)});
    }
    close(fd);
    return std::nullopt;
}

}  // namespace platform
