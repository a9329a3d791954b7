/*
 * Parses the command-line arguments into Options, makes text printable and supplies the usage,
 * help and version texts. parse_options reads from left to right and stops at the first mistake,
 * which it returns as a command of its own with a message, so the caller has one result to switch
 * on. visible relies on printable_length to decide which characters pass unchanged and which bytes
 * are escaped.
 */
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

// The length of the printable character `text` starts with: a printable
// ASCII character other than the backslash, or a whole UTF-8 sequence (no
// overlong form, surrogate or C1 control); 0 when it starts with anything
// else.
std::size_t printable_length(std::string_view text)
{
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // The text must not be empty, since its first byte is read unchecked; visible calls this only
    // while characters remain.
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        // The backslash is refused because visible uses it to begin an escape; passed through, it
        // would make a typed \x1b look like an escaped byte.
        return lead >= 0x20 && lead < 0x7f && lead != '\\' ? 1 : 0;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xbf;
    // Lead bytes 80 to C1 and F5 to FF match no branch and leave length at 0, which is refused
    // below.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        low = lead == 0xc2 ? 0xa0 : 0x80;  // C2 80 to C2 9F are the C1 controls
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F
        // would be a surrogate.
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
        // U+10FFFF.
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    }
    // The size is tested before byte(1) is read, so a sequence cut off by the end of the text is
    // refused without reading past it.
    if (length == 0 || text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) {
            return 0;
        }
    }
    return length;
}

}  // namespace

Options parse_options(const std::vector<std::string_view>& arguments)
{
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        // Nothing may follow the double dash, as the program takes no plain arguments. Standing
        // last it is accepted, and the checks after the loop still run.
        if (argument == "--") {
            if (i + 1 < arguments.size()) {
                return mistake("unexpected argument '" + std::string(arguments[i + 1]) + "'");
            }
            break;
        }
        // Help and version return at once, so later arguments are not looked at, whereas a mistake
        // further left has already been returned.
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
        // The exact spellings of help and version were handled above, so here they can only carry
        // a value, as in --help=x.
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
        // This catches a missing name, an empty argument and --log= alike. It also lets an empty
        // path mean "not given" in the checks below.
        if (value.empty()) {
            return mistake("option '" + std::string(name) + "' needs a file name");
        }
        std::string& path = name == "--log" ? options.log_path : options.stats_path;
        if (!path.empty()) {
            // Only one file is kept or read: a second one is a mistake, not a
            // file silently dropped.
            return mistake("option '" + std::string(name) + "' given more than once");
        }
        path = value;
    }
    // The combination is judged only after the loop, so the order of the options does not matter.
    if (!options.stats_path.empty()) {
        if (!options.log_path.empty() || options.summary) {
            return mistake("--stats cannot be combined with --log or --summary");
        }
        options.command = Command::stats;
    }
    return options;
}

// Copies printable characters and writes each other byte as \x and two hex digits: byte 1B becomes
// \x1b and a backslash \x5c. A broken UTF-8 sequence costs only its first byte, after which the
// scan tries again at the next one.
std::string visible(std::string_view text)
{
    std::string shown;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = printable_length(text.substr(i));
        if (length > 0) {
            shown.append(text.substr(i, length));
            i += length;
            continue;
        }
        constexpr std::string_view hex = "0123456789abcdef";
        const auto byte = static_cast<unsigned char>(text[i++]);
        shown += "\\x";
        shown += hex[byte >> 4];
        shown += hex[byte & 0x0f];
    }
    return shown;
}

// Shared by the help text and by the report of a mistake, so it ends with a newline and can be
// followed directly.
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
    // The pieces are joined as adjacent literals, so the macro must expand to a string literal.
    return "reaction-timer " REACTION_TIMER_VERSION "\n";
}
