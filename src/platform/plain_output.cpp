/*
 * Sends text straight to descriptors 1 and 2 with no stdio buffer between, so output appears in
 * call order.
 */
#include "platform/plain_output.hpp"

#include <unistd.h>

#include <cstring>

#include "platform/system/descriptor_write.hpp"
#include "platform/terminal/window_size.hpp"

namespace platform {

std::optional<std::string> print_out(std::string_view text)
{
    if (const Written written = write_as_much(STDOUT_FILENO, text); written.error != 0) {
        return std::strerror(written.error);
    }
    return std::nullopt;
}

void print_error(std::string_view text)
{
    // Where standard error fails there is nowhere left to say so.
    write_as_much(STDERR_FILENO, text);
}

int output_columns()
{
    if (isatty(STDOUT_FILENO)) {
        // A terminal whose size was never set can report 0 columns; that falls through to 80 too,
        // keeping the result positive.
        if (const auto size = window_size(STDOUT_FILENO); size && size->columns > 0) {
            return size->columns;
        }
    }
    return 80;
}

}  // namespace platform
