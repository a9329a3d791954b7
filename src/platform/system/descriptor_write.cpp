/*
 * Retries in two layers: the inner function repeats a write after EINTR, the outer one resumes
 * after a partial write.
 */
#include "platform/system/descriptor_write.hpp"

#include <unistd.h>

#include <cerrno>

namespace platform {

ssize_t write_uninterrupted(int fd, std::string_view bytes)
{
    ssize_t written = 0;
    do {
        written = ::write(fd, bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    return written;
}

Written write_as_much(int fd, std::string_view bytes)
{
    std::size_t count = 0;
    while (count < bytes.size()) {
        const ssize_t written = write_uninterrupted(fd, bytes.substr(count));
        // A write of 0 sets no errno and could repeat forever, so it ends the loop.
        if (written <= 0) {
            return {count, written < 0 ? errno : EIO};
        }
        count += static_cast<std::size_t>(written);
    }
    return {count, 0};
}

}  // namespace platform
