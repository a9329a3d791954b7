/*
 * Turns the parsed command line into an exit status or a started run. The statistics path feeds a
 * log file through a LogReader first, then prints its report in batches; the other answers are
 * single texts.
 */
#include "commands.hpp"

#include <string>

#include "log_stats.hpp"
#include "options.hpp"
#include "platform/plain_output.hpp"
#include "platform/system/file_pieces.hpp"
#include "program_output.hpp"
#include "results.hpp"

namespace {

int print_stats(const std::string& path)
{
    LogReader reader;
    // A failed read ends here, before any of the report is printed, even if some pieces were
    // already counted.
    if (const auto problem =
            platform::read_in_pieces(path, [&](std::string_view bytes) { reader.read(bytes); })) {
        platform::print_error(program_name + ": " + path + ": " + *problem + "\n");
        return 1;
    }
    // Written in pieces as it is made: a log of many days has a long report.
    std::string pending;
    int status = 0;
    const auto flush = [&] {
        // The first nonzero status sticks: later parts are still made but dropped.
        if (status == 0 && !pending.empty()) {
            status = printed(pending);
        }
        // Cleared even after a failure, so the buffer stays near 64 KiB at most plus one part.
        pending.clear();
    };
    const LogReport report = reader.report(platform::output_columns(), [&](std::string_view part) {
        pending += part;
        if (pending.size() >= (1U << 16)) {
            flush();
        }
    });
    // The last parts, short of 65536 bytes, are still waiting.
    flush();
    if (status != 0) {
        return status;
    }
    // Skipped rows leave the status 0.
    if (report.malformed > 0) {
        platform::print_error(program_name + ": " + path + ": " + std::to_string(report.malformed) +
                              " malformed " + (report.malformed == 1 ? "row" : "rows") +
                              " skipped, the first on line " + std::to_string(report.first_malformed_line) +
                              "\n");
    }
    return 0;
}

}  // namespace

std::optional<int> take_options(int argc, char** argv)
{
    // With argc 3 this passes two arguments; with argc 0 the range is empty, not reversed.
    const Options options = parse_options({argv + (argc > 0 ? 1 : 0), argv + argc});
    switch (options.command) {
        case Command::run:
            break;
        case Command::help:
            return printed(help_text());
        case Command::version:
            return printed(version_text());
        case Command::stats:
            return print_stats(options.stats_path);
        case Command::mistake:
            platform::print_error(program_name + ": " + options.mistake + "\n" + usage_text());
            return 2;
    }
    return start_run(options);
}
