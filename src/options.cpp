#include "options.hpp"

#include <optional>

namespace {

Options mistake(std::string what)
{
    Options options;
    options.command = Command::mistake;
    options.mistake = std::move(what);
    return options;
}

}  // namespace

Options parse_options(const std::vector<std::string_view>& arguments)
{
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--") {
            if (i + 1 < arguments.size()) {
                return mistake("unexpected argument '" + std::string(arguments[i + 1]) + "'");
            }
            break;
        }
        if (argument == "--help" || argument == "-h") {
            options.command = Command::help;
            return options;
        }
        if (argument == "--version") {
            options.command = Command::version;
            return options;
        }
        if (argument.size() < 2 || argument[0] != '-') {
            return mistake("unexpected argument '" + std::string(argument) + "'");
        }
        const std::size_t equals = argument.find('=');
        const std::string_view name = argument.substr(0, equals);
        std::optional<std::string_view> attached;
        if (equals != std::string_view::npos) {
            attached = argument.substr(equals + 1);
        }
        if (attached && (name == "--summary" || name == "--help" || name == "-h" || name == "--version")) {
            return mistake("option '" + std::string(name) + "' takes no value");
        }
        if (name == "--summary") {
            options.summary = true;
            continue;
        }
        if (name != "--log" && name != "--stats") {
            return mistake("unknown option '" + std::string(name) + "'");
        }
        std::string_view value;
        if (attached) {
            value = *attached;
        } else if (i + 1 < arguments.size() && !arguments[i + 1].starts_with('-')) {
            // A file whose name starts with '-' is named as --log=-x or ./-x:
            // "--log --summary" is a forgotten file name, not a log called
            // --summary.
            value = arguments[++i];
        }
        if (value.empty()) {
            return mistake("option '" + std::string(name) + "' needs a file name");
        }
        if (name == "--log") {
            options.log_path = value;
        } else {
            options.stats_path = value;
        }
    }
    if (!options.stats_path.empty()) {
        if (!options.log_path.empty() || options.summary) {
            return mistake("--stats cannot be combined with --log or --summary");
        }
        options.command = Command::stats;
    }
    return options;
}

std::string usage_text()
{
    return "Usage: reaction-timer [--log FILE] [--summary]\n"
           "       reaction-timer --stats FILE\n"
           "       reaction-timer --help | --version\n";
}

std::string help_text()
{
    return usage_text() +
           "\n"
           "Measures how fast you answer a tone with a key press, trial after trial.\n"
           "\n"
           "  --log FILE    append one CSV row per trial to FILE\n"
           "  --summary     on quitting with Esc, print this run's count, mean, median,\n"
           "                best and standard deviation below the screen\n"
           "  --stats FILE  print per-day figures and a histogram of the times in the log\n"
           "                FILE; needs no terminal\n"
           "  -h, --help    show this help and exit\n"
           "  --version     show the version and exit\n";
}

std::string version_text()
{
    return "reaction-timer " REACTION_TIMER_VERSION "\n";
}
