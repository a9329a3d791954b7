#include "platform/plain_output.hpp"

#include <unistd.h>

#include "platform/descriptor_write.hpp"
#include "platform/window_size.hpp"

namespace platform {

void print_out(std::string_view text)
{
    write_as_much(STDOUT_FILENO, text);
}

void print_error(std::string_view text)
{
    write_as_much(STDERR_FILENO, text);
}

int output_columns()
{
    if (isatty(STDOUT_FILENO)) {
        if (const auto size = window_size(STDOUT_FILENO); size && size->columns > 0) {
            return size->columns;
        }
    }
    return 80;
}

}  // namespace platform
